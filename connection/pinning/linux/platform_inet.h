// inet_pton, as server_setting.cpp uses it.
#pragma once

#include <arpa/inet.h>
