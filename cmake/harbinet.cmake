# harbinet_library(<folder> [RECURSE] DEPS <targets...>)
# Builds src/<folder>/*.cpp (with RECURSE: also the sources of its sub-folders) into the
# static library harbinet_<folder>.
# The DEPS list is the set of folders and packages the folder may use.
function(harbinet_library folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    add_library(harbinet_${folder} INTERFACE)
    target_include_directories(harbinet_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(harbinet_${folder} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(harbinet_${folder} STATIC ${sources})
  target_include_directories(harbinet_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(harbinet_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# harbinet_tests(<folder> [RECURSE] DEPS <targets...>)
# Builds tests/<folder>/*.cpp (with RECURSE: also those of its sub-folders) into one
# GoogleTest program and registers each test with CTest.
function(harbinet_tests folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} harbinet_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    HARBINET_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    HARBINET_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests may start the platform emulator (tests/testing/sandbox.h), the fake agent
  # (tests/testing/fake_agent.h), the fake gh (tests/testing/fake_gh.h) or the fake MCP
  # server, so they are built first.
  foreach(helper keldra-sandbox fake-agent fake-gh fake-mcp-server)
    if(TARGET ${helper})
      add_dependencies(${target} ${helper})
    endif()
  endforeach()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endfunction()
