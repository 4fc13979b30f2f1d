// inet_pton, as server_setting.cpp uses it: Windows' InetPton is as strict as glibc's, unlike
// WSAStringToAddress (which Asio would use), which takes shortened and octal IPv4 forms.
#pragma once

#include <ws2tcpip.h>
