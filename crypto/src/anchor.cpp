namespace nimbolux::crypto { int layer_anchor_crypto() { return 0; } }
