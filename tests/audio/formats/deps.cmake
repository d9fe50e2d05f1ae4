# The self test and the sox comparisons run long: CTest starts this program's entries early.
set(qk_test_cost 200)
# Its cases check every kernel against a reference the test computes sample by sample: optimised,
# that reference costs a fraction of its -O0 time in every pass that runs it (the program then
# compiles without the shared precompiled header, which is made at -O0).
target_compile_options(${exe} PRIVATE -O1)
set_target_properties(${exe} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
