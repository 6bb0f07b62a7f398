#include <cstdio>
int main() { std::puts("wire-probe: no types yet"); return 0; }
