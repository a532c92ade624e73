// A fresh folder under the system's temporary folder for one test, made with
// owner-only permissions under a unique name and removed with everything in
// it when the object goes out of scope.
#ifndef ONDRIK_TEST_SUPPORT_TEMP_DIR_H_
#define ONDRIK_TEST_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace ondrik::test_support {

class TempDir {
 public:
  // `prefix` starts the folder's name, so a leftover folder says which test
  // made it. The path is canonical (symbolic links of the temporary folder
  // resolved). Aborts the test program when no folder can be made.
  explicit TempDir(std::string_view prefix = "ondrik_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // The path of `name` in the folder (nothing is made).
  std::string File(const std::string& name) const;
  // Writes `bytes` to `relative` (its folders made first), replacing any
  // earlier content, and answers the file's path.
  std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const;
  // Makes the folder `relative` (with its parents) and answers its path.
  std::filesystem::path Dir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ondrik::test_support

#endif  // ONDRIK_TEST_SUPPORT_TEMP_DIR_H_
