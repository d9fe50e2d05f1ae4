# Kernel code may rely on operator new answering null; the tests check that with the same option.
target_compile_options(${exe} PRIVATE -fcheck-new)
