#pragma once

#include "audio/AudioFormat.h"

// The sample rate and channel count of the sound server's default source, asked of PulseAudio
// directly: the ALSA device PortAudio sees reports a made-up format. A zero sample rate when no
// server or no source can be reached within a second.
AudioFormat defaultSourceFormat();
