// "vekar-emu images": puts an updated SP image set into a state directory.
#pragma once

#include <string>

namespace vekar_emu {

// Runs the subcommand with the arguments after "images"; default_state is the
// state directory used without --state. The exit status.
int images_command(int argc, char** argv, const std::string& default_state);

}  // namespace vekar_emu
