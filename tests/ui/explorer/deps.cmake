# Kernel code may rely on operator new answering null; the tests check that with the same option.
target_compile_options(${exe} PRIVATE -fcheck-new)
# The host module of the branding tests: the tests copy it into folders of their own.
add_library(qk_oemowner SHARED ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/oemowner.c)
add_dependencies(${exe} qk_oemowner)
target_compile_definitions(${exe} PRIVATE QK_OEMOWNER_PATH="$<TARGET_FILE:qk_oemowner>")
