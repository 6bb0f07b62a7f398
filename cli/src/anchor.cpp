namespace nimbolux::cli { int layer_anchor_cli() { return 0; } }
