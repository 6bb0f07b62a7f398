namespace nimbolux::screen { int layer_anchor_screen() { return 0; } }
