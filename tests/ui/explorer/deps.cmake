# Kernel code may rely on operator new answering null; the tests check that with the same option.
target_compile_options(${exe} PRIVATE -fcheck-new)
# The host module of the branding tests: the tests copy it into folders of their own.
add_library(qk_oemowner SHARED ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/oemowner.c)
add_dependencies(${exe} qk_oemowner)
target_compile_definitions(${exe} PRIVATE QK_OEMOWNER_PATH="$<TARGET_FILE:qk_oemowner>")
# Stand-ins for applications that a project link starts: one the version resource marks as the
# maker's, one whose "QkLangID" is empty.
foreach(kind known plain)
  add_executable(qk_fakeapp_${kind} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/fakeapp.c)
  qk_add_resources(qk_fakeapp_${kind} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/fakeapp_${kind}.rc)
  add_dependencies(${exe} qk_fakeapp_${kind})
endforeach()
target_compile_definitions(${exe} PRIVATE QK_FAKEAPP_KNOWN="$<TARGET_FILE:qk_fakeapp_known>"
                                          QK_FAKEAPP_PLAIN="$<TARGET_FILE:qk_fakeapp_plain>")
# Registered file types (HKEY_CLASSES_ROOT) of the launch tests live in a registry of their own.
set(qk_test_env "QK_REGISTRY_DIR=${CMAKE_BINARY_DIR}/tmp/ui-explorer-test-registry")
