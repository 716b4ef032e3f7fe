// The part of jpeg-js that is used here; its own declarations need Node's type package.
export interface DecodedImage {
  width: number;
  height: number;
  data: Uint8Array;
}
export interface DecodeOptions {
  useTArray: true;
  formatAsRGBA?: boolean;
  tolerantDecoding?: boolean;
  maxResolutionInMP?: number;
  maxMemoryUsageInMB?: number;
}
declare const jpeg: {
  decode(data: Uint8Array, opts: DecodeOptions): DecodedImage;
  encode(img: { width: number; height: number; data: Uint8Array }, quality?: number): { data: Uint8Array };
};
export default jpeg;
