// Test support: the test thread without the right to read and search any folder whatever its
// mode (root's CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), so that a folder of mode 000 cannot be
// listed even by root. Capabilities are per thread: only the calling thread loses them, and
// gets them back when the object goes.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nusk::testing {

class WithoutFileRights {
 public:
  WithoutFileRights() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutFileRights() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileRights(const WithoutFileRights&) = delete;
  WithoutFileRights& operator=(const WithoutFileRights&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace nusk::testing
