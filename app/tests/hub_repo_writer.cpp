// Writes a synthetic large-v3 checkpoint in the model hub's layout, for the
// download window's test against the real setup command and the local hub.
// A test helper only: Orvane itself never links engine code.
#include "fixtures/hub_checkpoint.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hub_repo_writer HUB_ROOT VOCAB_JSON\n");
    return 2;
  }
  qbt::fixtures::HubCheckpoint checkpoint;
  // 64 wide, as setup expects with QBT_TEST_SETUP_D_MODEL=64: the published
  // width would make a 3 GB checkpoint.
  checkpoint.dims.d_model = 64;
  checkpoint.dims.d_ff = 256;
  checkpoint.dims.n_layers = 32;  // the large-v3 row of the setup command's table
  checkpoint.dims.n_mels = 128;
  checkpoint.dims.vocab_size = 51866;
  checkpoint.dtype = "F16";
  qbt::fixtures::write_hub_repo(argv[1], "openai/whisper-large-v3", qbt::fixtures::hub_tensors(checkpoint), argv[2]);
  return 0;
}
