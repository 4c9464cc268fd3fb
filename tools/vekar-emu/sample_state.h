// The default state directory's first-use contents.
#pragma once

namespace vekar_emu {

// Makes the IAR database directories, sets the image builders' signing key
// to the SP storage's vendor key (made now in a new state directory; none in
// one made before images were signed, whose images are then written
// unsigned), and fills the sandbox's vendor image directory with a sample
// firmware set when it is empty. Returns 0 or a negated errno value.
int fill_sample_state();

}  // namespace vekar_emu
