# The network transport (tcp:// and rfc2217:// device names): the device names and the Telnet
# layer (both free of sockets), the portable transport, the socket shim of the platform, and the
# system library it needs. Included from src/CMakeLists.txt
# before the library targets.
if(WIN32)
  set(TAVRIN_NETWORK_BACKEND serial/network_url.cpp serial/telnet.cpp serial/network.cpp
    serial/network_connect.cpp serial/network_winsock.cpp)
  set(TAVRIN_NETWORK_LIBS ws2_32)
else()
  set(TAVRIN_NETWORK_BACKEND serial/network_url.cpp serial/telnet.cpp serial/network.cpp
    serial/network_connect.cpp serial/network_posix.cpp)
endif()
