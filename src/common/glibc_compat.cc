// Linked into the programs of the portable build only (cmake/portable.cmake).
//
// The static C++ runtime was compiled against Debian's newest glibc and calls
// two functions that older releases lack: libstdc++'s std::random_device
// (Beast seeds its WebSocket mask generator with it) refers to arc4random
// (glibc 2.36), and libgcc's unwinder to _dl_find_object (glibc 2.35). Were
// they taken from glibc, the binary would not start on Ubuntu 22.04 or
// RHEL 9. Defined here, on interfaces glibc has had for years, they satisfy
// those references at link time, and the oldest glibc the binary needs is
// set by the rest of it (2.34). Our definitions are not exported, so glibc's
// own users of these names are unaffected.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if DLFO_STRUCT_HAS_EH_DBASE || DLFO_STRUCT_HAS_EH_COUNT
#error "_dl_find_object below fills dlfo_eh_frame only; this target needs more"
#endif

namespace {

// Fills `out` from the kernel's generator: getrandom (glibc 2.25), or
// /dev/urandom on a kernel without it. Like arc4random, it cannot fail.
void FillRandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(bytes + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == size) return;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && done < size) {
    const ssize_t n = read(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (fd >= 0) close(fd);
  if (done != size) abort();
}

struct Search {
  std::uintptr_t pc;
  dl_find_object* result;
  bool found;
};

// Finds the loaded object whose segments hold `search.pc`, and its
// PT_GNU_EH_FRAME, which is all the unwinder reads.
int FindObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  std::uintptr_t start = UINTPTR_MAX, end = 0;
  const ElfW(Phdr)* eh_frame = nullptr;
  bool holds_pc = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
      const std::uintptr_t to = from + segment.p_memsz;
      start = std::min(start, from);
      end = std::max(end, to);
      holds_pc = holds_pc || (search.pc >= from && search.pc < to);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = &segment;
    }
  }
  if (!holds_pc) return 0;
  *search.result = {};
  search.result->dlfo_map_start = reinterpret_cast<void*>(start);
  search.result->dlfo_map_end = reinterpret_cast<void*>(end);
  search.result->dlfo_eh_frame =
      eh_frame ? reinterpret_cast<void*>(info->dlpi_addr + eh_frame->p_vaddr)
               : nullptr;
  search.found = true;
  return 1;
}

}  // namespace

extern "C" {

uint32_t arc4random() noexcept {
  uint32_t value;
  FillRandom(&value, sizeof value);
  return value;
}

// glibc's reports the link map too; libgcc reads only the frame table.
int _dl_find_object(void* pc, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<std::uintptr_t>(pc), result, false};
  dl_iterate_phdr(FindObject, &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
