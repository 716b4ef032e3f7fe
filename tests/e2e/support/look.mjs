// Looking at a screen the way the reviewers do: axe-core in light and dark, and
// screenshots at the two window sizes people use, in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { outputDir, repoRoot, settled } from './harness.mjs';

const axeSource = fs.readFileSync(path.join(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');
export const SIZES = [[900, 680], [1400, 900]];
const SCHEMES = ['light', 'dark'];

// Serious and critical findings of axe on what the page shows now. Evaluated through the
// browser's debugging channel, so the page's Content-Security-Policy still holds for the page.
export async function axeFindings(page) {
  // Colours change with a short transition after a theme switch; measure the settled ones.
  await settled(page);
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
}

// axe in both themes, then a screenshot per theme and size (the whole page unless it is a
// long list); the viewport and theme are put back afterwards.
export async function lookAt(page, name, { fullPage = true, sizes = SIZES } = {}) {
  const viewport = page.viewportSize();
  // Sticky parts would be drawn twice in a full-page shot of a scrolled page.
  const scrolled = await page.evaluate(() => window.scrollY);
  if (fullPage) await page.evaluate(() => window.scrollTo(0, 0));
  fs.mkdirSync(outputDir, { recursive: true });
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await settled(page); // transitions (progress bar, opacity)
      await page.screenshot({ path: path.join(outputDir, `${name}-${width}-${scheme}.png`), fullPage });
    }
    assert.deepEqual(await axeFindings(page), [], `axe on ${name}, ${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(viewport);
  await page.evaluate((y) => window.scrollTo(0, y), scrolled);
}

// Presses Tab until the focused element matches the selector: the keyboard's own way there.
export async function tabTo(page, selector, { max = 80, back = false } = {}) {
  for (let i = 0; i < max; i += 1) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}

export const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.id ? `#${el.id}` : el.getAttribute('aria-label') ?? el.tagName) : null;
});
