// One running copy per settings folder: a second start hands over to the first and ends, and a
// copy that was killed leaves nothing that stops the next start.
import test from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { makeWorld, startMirelune } from './support/program.mjs';

async function call(url, method, args = []) {
  const address = new URL(url);
  const token = address.hash.slice('#token='.length);
  const answer = await fetch(new URL('/api/call', address), {
    method: 'POST',
    headers: { 'X-Mirelune-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ method, args }),
  });
  return answer.json();
}

const exited = (child) => child.exitCode !== null || child.signalCode !== null
  ? Promise.resolve(child.exitCode)
  : once(child, 'exit').then(([code]) => code);

test('a second start hands over to the first, and a killed first leaves nothing behind', async (t) => {
  const world = makeWorld('instances');
  const other = makeWorld('instances-other');
  const started = [];
  t.after(async () => {
    for (const p of started) await p.stop();
    world.cleanup();
    other.cleanup();
  });

  const first = await startMirelune(world);
  started.push(first);
  assert.equal((await call(first.url, 'add_category', ['Alpha'])).ok, true);

  const second = await startMirelune(world);
  started.push(second);
  assert.equal(second.url, first.url, 'the second start gives the page of the first');
  assert.equal(await exited(second.child), 0);
  assert.match(second.stderr(), /Mirelune draait al/);
  // The first still runs, with what was done in it.
  const state = await call(first.url, 'get_state');
  assert.ok(state.result.categories.includes('Alpha'), JSON.stringify(state));

  // Another settings folder is another library: it runs beside the first.
  const beside = await startMirelune(other);
  started.push(beside);
  assert.notEqual(beside.url, first.url);
  assert.equal((await call(beside.url, 'get_state')).ok, true);

  first.child.kill('SIGKILL');
  await exited(first.child);
  const third = await startMirelune(world);
  started.push(third);
  assert.notEqual(third.url, first.url, 'a new copy with its own key');
  const after = await call(third.url, 'get_state');
  assert.ok(after.result.categories.includes('Alpha'), 'the library the first saved');
});
