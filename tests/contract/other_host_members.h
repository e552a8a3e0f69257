// SPDX-License-Identifier: MIT
// A second build of the stand-in host for the contract test: its Handle
// holds data of its own before the stream buffer, as a host the plug-in was
// not built with may. Everything else is the host's usual members.
#pragma once

#define VORMET_HANDLE_HOST_MEMBERS                                                    \
  private:                                                                            \
    long other_host_state_[3] = {0x51, 0x52, 0x53};                                   \
    VORMET_HANDLE_BUFFER_MEMBERS

#include "host_members.h"
