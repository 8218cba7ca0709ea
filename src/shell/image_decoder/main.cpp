// The image decoding helper that the shell starts beside itself for each image a page hands it.
#include "shell/image_decoder/protocol.hpp"

int main(int argc, char** argv) { return kurlo::shell::image_decoder::run_helper(argc, argv); }
