// For the tests and the benchmark: a photograph from a Debian package made into the upload the
// program sends (its first frame, alpha dropped rather than blended, at most 1024 px, an RGB JPEG
// at quality 85, no metadata), with ImageMagick, which scripts/setup installs.
export async function makeUpload(file: string, out: string): Promise<void> {
  const r = await new Deno.Command("/usr/bin/convert", {
    args: [`${file}[0]`, "-alpha", "off", "-resize", "1024x1024>", "-type", "TrueColor", "-strip", "-quality", "85", out],
  }).output();
  if (!r.success) {
    throw new Error(
      `convert failed on ${file} (scripts/setup installs the photo packages): ${new TextDecoder().decode(r.stderr)}`,
    );
  }
}
