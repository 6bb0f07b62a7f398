// Placeholder translation unit until the codec lands.
namespace nimbolux::protocol {
int codec_revision() { return 1; }
}
