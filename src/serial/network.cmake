# The network transport (tcp:// and rfc2217:// device names): the portable protocol and the
# socket shim of the platform. Included from src/CMakeLists.txt before the library targets.
if(WIN32)
  set(TAVRIN_NETWORK_BACKEND serial/network.cpp serial/network_winsock.cpp)
  # Winsock lives in ws2_32; the targets exist only once src/CMakeLists.txt has run through.
  cmake_language(DEFER CALL target_link_libraries tavrin_static PUBLIC ws2_32)
  cmake_language(DEFER CALL target_link_libraries tavrin PRIVATE ws2_32)
else()
  set(TAVRIN_NETWORK_BACKEND serial/network.cpp serial/network_posix.cpp)
endif()
