# Builds for i386 on an amd64 Debian host with clang (the thread-safety analysis).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
include(${CMAKE_CURRENT_LIST_DIR}/i386-target.cmake)
