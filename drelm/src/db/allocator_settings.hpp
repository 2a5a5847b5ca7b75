#pragma once
// The C library's allocator, set once for the process when the first database opens.
//
// By default glibc serves every block of 128 KiB or more with its own mmap and gives it back
// with munmap on free, and returns free memory at the top of the heap beyond 128 KiB at once.
// It raises both limits by itself only after the process has freed a large mapped block, so a
// query's time would depend on what ran before it in the process: a closure or a join's first
// run paid a fresh mapping and a page fault per page for each of its large buffers, and ran
// three times faster once something earlier had freed a large block. Set here to what glibc
// itself would settle on after such a free (blocks up to 32 MiB from the heap, free memory kept
// up to 64 MiB), taken once, so the same query costs the same from the start.
//
// Settings the user made through GLIBC_TUNABLES (any `glibc.malloc.` one) are left alone.
// Safe to call from any thread, any number of times.
namespace drelm {

void settle_allocator_once();

}  // namespace drelm
