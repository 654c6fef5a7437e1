# kelvo_boost: the Boost headers (Asio, Beast; header-only) for every target that speaks through
# them, found once for the host and the Windows cross build alike.
if(WIN32)
  # The host's Boost headers, and nothing else of the host's include folder, for the cross build:
  # the whole of /usr/include would put the host's C library in front of MinGW's.
  set(kelvo_boost_include ${CMAKE_BINARY_DIR}/boost-headers)
  find_path(kelvo_host_boost boost/beast.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
            NO_DEFAULT_PATH REQUIRED)
  file(MAKE_DIRECTORY ${kelvo_boost_include})
  file(CREATE_LINK ${kelvo_host_boost}/boost ${kelvo_boost_include}/boost SYMBOLIC)
else()
  find_path(kelvo_boost_include boost/beast.hpp REQUIRED)
endif()

add_library(kelvo_boost INTERFACE)
if(NOT kelvo_boost_include STREQUAL "/usr/include")
  # SYSTEM: Boost's own warnings are not ours to fix.
  target_include_directories(kelvo_boost SYSTEM INTERFACE ${kelvo_boost_include})
endif()
if(WIN32)
  # Asio's sockets are WinSock's.
  target_link_libraries(kelvo_boost INTERFACE ws2_32 mswsock)
endif()
