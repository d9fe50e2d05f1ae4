# The module runner, and a module for it to run: its entry point reports what it was given into
# a named mapping and talks to the test over a pipe it inherits.
add_library(qk_runnermod SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/process/data/runner_module.cpp)
target_link_libraries(qk_runnermod PRIVATE qkplatform)
add_dependencies(${exe} qk_runnermod qk_rundll32)
target_compile_definitions(${exe} PRIVATE QK_RUNNERMOD_PATH="$<TARGET_FILE:qk_runnermod>"
                                          QK_RUNDLL32_PATH="$<TARGET_FILE:qk_rundll32>")
