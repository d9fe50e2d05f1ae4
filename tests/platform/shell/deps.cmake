# The shell-link reader's fuzz seeds, read back by the link tests.
target_compile_definitions(${exe} PRIVATE QK_SHELL_LINK_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/corpus/shell_link")
