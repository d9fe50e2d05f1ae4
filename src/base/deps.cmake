# The kernel's localized strings: entries generated from one string-table source, which also
# gives the string tables of the kernel module (src/CMakeLists.txt) and of libqkkernel.LNG.
include(${CMAKE_CURRENT_SOURCE_DIR}/base/qkstringtable/generate.cmake)
set(QK_STRINGTABLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/qkstringtable)
qk_generate_string_table(${CMAKE_CURRENT_SOURCE_DIR}/base/qkstringtable/kernel.strings ${QK_STRINGTABLE_DIR} qkkernel)
target_sources(${lib} PRIVATE ${QK_STRINGTABLE_DIR}/qkkernel_strings.cpp)
target_include_directories(${lib} PUBLIC ${QK_STRINGTABLE_DIR})
# The code-page guess uses ICU's charset detector.
find_package(ICU REQUIRED COMPONENTS uc i18n)
target_link_libraries(${lib} PRIVATE ICU::i18n ICU::uc)
