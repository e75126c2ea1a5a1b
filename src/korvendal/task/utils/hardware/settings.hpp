// Settings of the device-host utilities, looked up through the configuration
// options (environment VEDEZ_<OPTION>, the [common] section of vedez.ini, then
// the default given here) at every call.
#pragma once

#include <string>

namespace korvendal::hardware {

// Option `known_hosts`: the known-hosts file against which host keys are
// checked (default "~/.ssh/known_hosts", home-expanded).
std::string known_hosts_file();

// Option `lumaq_password`: the password of the Linux device hosts' account
// (default "tembo4417").
std::string lumaq_password();

// Option `lumaq_sudo_timeout`: seconds a sudo command on a Linux device host
// may take from start to end (default 300).
double lumaq_sudo_timeout();

// Option `lumaq_hosts`: comma-separated device hosts of the maintenance run
// (default: none).
std::string lumaq_hosts();

// Options `win_user` and `win_password`: the account on the Windows
// measurement host (default "mulp" for both).
std::string win_user();
std::string win_password();

}  // namespace korvendal::hardware
