# The self test and the sox comparisons run long: CTest starts this program's entries early.
set(qk_test_cost 200)
