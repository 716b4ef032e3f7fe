// What classify-photo asks of whatever looks at the photo (a vision model, the offline
// recogniser, the colour classifier, a scripted table), and what it answers.

export interface ProviderRequest {
  image: Uint8Array;
  imageBase64: string;
  mediaType: string;
  prompt: string;
  // performance.now() when the request reached the function; a stand-in that imitates a
  // model's latency counts its wait from here.
  receivedAt?: number;
}

export type ProviderAnswer =
  // confidence: how likely, 0..1, a person accepts the proposal unchanged; only from providers
  // that can judge their own answer (a vision model cannot).
  | { ok: true; output: string; tokens_used: number; confidence?: number }
  | { ok: false; reason: string; error: string; status?: number };

export type Provider = (req: ProviderRequest) => Promise<ProviderAnswer>;
