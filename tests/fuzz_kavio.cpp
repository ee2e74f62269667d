// SPDX-License-Identifier: MIT
// libFuzzer entry (configure with -DVELTRA_FUZZ=ON and clang; tools/fuzz runs
// it). Run it with -close_fd_mask=3: the program's own messages are then
// discarded, while the fuzzer's and the sanitizers' reports still show.
#include "fuzz_one_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_one_input(data, size);
    return 0;
}
