/* Names the encoder's function, types and constants from C, so that compiling checks their
   declarations. */
static int use_names(const ZovaAlacEncoderSettings* s, ZovaAlacEncoder** e, ZovaAlacFrameStats* st) {
  return zova_alac_encoder_create(s, e) + (int)st->element[0].channel[1].order +
         ZOVA_ALAC_ENC_INPUT_FORMAT + (int)ZOVA_ALAC_ENC_CONFIG_MAX_BYTES;
}
int main(void) { return use_names(0, 0, 0) == 0 ? 0 : 1; }
