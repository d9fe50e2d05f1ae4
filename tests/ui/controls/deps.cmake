# The message box's language test loads the owner module of the foundation's language tests
# (built in tests/base/deps.cmake).
add_dependencies(${exe} qk_langowner qk_langowner_lng)
target_compile_definitions(${exe} PRIVATE QK_LANGOWNER_PATH="$<TARGET_FILE:qk_langowner>")
