# Mirrors the desktop UI's sources into the build folder's copy:
#   cmake -DFROM=<source folder> -DTO=<copy> -DLIST=<file of relative names>
#         -DFOLDERS=<folders kept in step> -DSTAMP=<file> -P mirror_sources.cmake
# Every listed file is copied when it differs (so unchanged files keep their
# times and Vite and tsc see only real changes); files under FOLDERS that are
# no longer listed are removed, so a deleted source does not linger in the
# copy. node_modules and dist of the copy are never touched here.
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS FROM TO LIST FOLDERS STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "mirror_sources.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${LIST}" names)
foreach(name IN LISTS names)
  get_filename_component(folder "${TO}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${FROM}/${name}" "${TO}/${name}" ONLY_IF_DIFFERENT)
endforeach()

string(REPLACE "," ";" folders "${FOLDERS}")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE present RELATIVE "${TO}" "${TO}/${folder}/*")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST names)
      file(REMOVE "${TO}/${name}")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
