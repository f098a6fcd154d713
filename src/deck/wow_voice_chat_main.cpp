// wow_voice_chat: the voice service on its own, from the command line.
#include "wow_voice_chat_modes.hpp"

int main(int argc, char** argv) { return nim::wow_voice_main(argc, argv); }
