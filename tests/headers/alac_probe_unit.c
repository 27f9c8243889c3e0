/* Names the probe's functions, struct and constants from C to check their declarations. */
static int use_names(ZovaAlacProbe* probe) {
  return (int)zova_alac_probe_file("x.m4a", 0, probe) + (int)probe->formats[0][0] +
         (zova_alac_refusal_text(ZOVA_ALAC_NO_ALAC_TRACK) != 0) + ZOVA_ALAC_OUT_OF_MEMORY;
}
int main(void) { return use_names(0) == 0 ? 0 : 1; }
