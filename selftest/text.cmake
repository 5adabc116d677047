# Text helpers: UTF-8 checks and lossy decoding, the quoted form, counting.
add_executable(text_selftest text_utf8.cpp text_quote.cpp)
target_link_libraries(text_selftest PRIVATE text gtest_main)
project_warnings(text_selftest)
add_test(NAME text_selftest COMMAND text_selftest)

# The committed Unicode tables must be what the generator makes from the
# installed Unicode data; skipped where Python or the data is missing.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    add_test(NAME unicode_tables_current
             COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/unicode/gen_tables.py"
                     --check --out "${PROJECT_SOURCE_DIR}/unicode/tables.hpp")
    set_tests_properties(unicode_tables_current PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()
