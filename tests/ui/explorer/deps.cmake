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
# The program stands in for the kernel's module: its string tables.
qk_add_resources(${exe} ${CMAKE_BINARY_DIR}/src/qkstringtable/qkkernel.rc)
# The media report reads a WAV file through the test file-format plug-in (tests/shared/filemng).
add_dependencies(${exe} qk_fiotestplugin)
target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shared/filemng/data)
target_compile_definitions(${exe} PRIVATE QK_FIOPLUGIN_PATH="$<TARGET_FILE:qk_fiotestplugin>")
# Audio CD track files written by data/cd/make_cda.py.
target_compile_definitions(${exe} PRIVATE QK_CD_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data/cd")
# The files whose cases start no thread and no process: the ThreadSanitizer build leaves them out.
set(qk_tsan_left_out aboutbox_test.cpp expactions_test.cpp expcd_test.cpp expdrag_test.cpp exptree_test.cpp
    favorites_test.cpp filedlg_test.cpp fileprops_test.cpp fsfileops_test.cpp fsstorage_test.cpp)
