// The worked argv example of the invocation renderer, shared by its tests
// and the native-runtime benchmark: an input clip, two value slots and an
// output file, and nine argv items of which the last names no slot.
#ifndef TRELLAN_TESTS_ARGV_EXAMPLE_H_
#define TRELLAN_TESTS_ARGV_EXAMPLE_H_

#include <string>
#include <utility>

#include "src/invocation_host.h"

namespace trellan_test {

inline urt::IoSlot MakeSlot(const std::string& name, urt::Json value,
                            const std::string& local_path = "") {
  urt::IoSlot slot;
  slot.name = name;
  slot.param = name;
  slot.role = local_path.empty() ? "scalar" : "input";
  slot.local_path = local_path;
  slot.value = std::move(value);
  return slot;
}

inline urt::SlotTable ExampleSlots() {
  urt::SlotTable slots;
  urt::IoSlot src = MakeSlot("src", "C:/media/clip.mp4", "/job/in/clip.mp4");
  src.file_id = "C:/media/clip.mp4";
  src.original_filename = "clip.mp4";
  src.stem = "clip";
  slots["src"] = src;
  slots["crf"] = MakeSlot("crf", 23);
  slots["fast"] = MakeSlot("fast", true);
  urt::IoSlot dst = MakeSlot("dst", nullptr, "/job/out/result.mp4");
  dst.role = "output";
  dst.original_filename = "result.mp4";
  dst.stem = "result";
  slots["dst"] = dst;
  return slots;
}

inline urt::Json ExampleInvoke() {
  return {{"argv",
           {{{"kind", "literal"}, {"value", "-y"}},
            {{"kind", "slot"}, {"bind", "src"}},
            {{"kind", "option"}, {"bind", "crf"}, {"flag", "-crf"}},
            {{"kind", "flag"}, {"bind", "fast"}, {"flag", "--fast"}},
            {{"kind", "flag"}, {"bind", "fast"}, {"flag", "--slow"}, {"invert", true}},
            {{"kind", "option"}, {"bind", "preset"}, {"flag", "-preset"}},
            {{"kind", "option_eq"}, {"bind", "dst"}, {"as", "local_path"}, {"flag", "-o"}},
            {{"kind", "position"}, {"bind", "src"}, {"as", "stem"}},
            {{"kind", "slot"}, {"bind", "missing"}}}}};
}

}  // namespace trellan_test

#endif  // TRELLAN_TESTS_ARGV_EXAMPLE_H_
