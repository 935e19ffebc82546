#pragma once

// For fuzz targets whose code traces on every input: asks libFuzzer to close
// the target's standard error (-close_fd_mask=2), while its own output and the
// sanitizers' reports still reach the log. Call from LLVMFuzzerInitialize,
// which runs before libFuzzer reads its flags.
inline void NrFuzzQuietTraces(int* argc, char*** argv)
{
    static char flag[] = "-close_fd_mask=2";
    static char** args = nullptr;
    args = new char*[*argc + 2];
    for (int i = 0; i < *argc; ++i)
        args[i] = (*argv)[i];
    args[*argc] = flag;
    args[*argc + 1] = nullptr;
    *argc += 1;
    *argv = args;
}
