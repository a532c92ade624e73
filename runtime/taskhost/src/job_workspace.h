// Creates the fresh working folder of each job.
#ifndef TRELLAN_SRC_JOB_WORKSPACE_H_
#define TRELLAN_SRC_JOB_WORKSPACE_H_

#include <cstdint>
#include <string>

namespace urt {

// The order id as one safe folder name: the nine characters / \ : * ? " < >
// | and NUL become "_", "." and ".." become underscores, empty is "order".
std::string SafeOrderFolderName(const std::string& order_id);

// Holds the configured workspace root. Immutable.
class JobWorkspace {
 public:
  explicit JobWorkspace(std::string root);

  // Creates <base>/<order>/<job id>/<ticks>, base being request_root when not
  // empty, else the configured root. The last element is always a folder
  // this call created, so two runs never share one. Empty with *error set on
  // failure.
  std::string CreateJobDir(const std::string& request_root, const std::string& order_id,
                           int64_t job_id, std::string* error) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The current system time in 100-nanosecond units since 1970-01-01 UTC.
int64_t SystemTicks100ns();

}  // namespace urt

#endif  // TRELLAN_SRC_JOB_WORKSPACE_H_
