// The review list keeps only a window of its rows in the page. These reach the others the way a
// person does: by scrolling, half a screen at a time, from the top.
const ROWS = '#review-list li.review-item';

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

// Half a screen further down; true when the end of the page was in view already.
const stepDown = (page) => page.evaluate(() => {
  const end = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 2;
  if (!end) window.scrollBy(0, window.innerHeight / 2);
  return end;
});

// Scrolls through the whole list and gives read(lis) for every row once, in list order. `read`
// is evaluated in the page on the rows drawn at each step, like a $$eval callback.
export async function everyRow(page, read) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await nextFrame(page);
  const seen = new Map(); // row key -> [position, value]
  for (;;) {
    // Both read from the same items, whatever the list does in between.
    const lis = await page.$$(ROWS);
    const keys = await page.evaluate((items) => items.map((li) => [li.dataset.key, Number(li.getAttribute('aria-posinset'))]), lis);
    const values = await page.evaluate(read, lis);
    keys.forEach(([key, at], i) => seen.set(key, [at, values[i]]));
    await Promise.all(lis.map((li) => li.dispose()));
    const atEnd = await stepDown(page);
    if (atEnd) break;
    await nextFrame(page);
  }
  return [...seen.values()].sort((a, b) => a[0] - b[0]).map(([, value]) => value);
}

// The row of this photo, scrolled into the page.
export async function reachRow(page, filename) {
  const row = page.locator(ROWS).filter({ has: page.locator(`.review-filename[title="${filename}"]`) });
  if (await row.count()) return row;
  await page.evaluate(() => window.scrollTo(0, 0));
  await nextFrame(page);
  for (;;) {
    if (await row.count()) return row;
    const atEnd = await stepDown(page);
    if (atEnd) throw new Error(`no row for ${filename}`);
    await nextFrame(page);
  }
}
