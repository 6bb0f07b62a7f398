import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  toolProblem, splitArgs, customToolMeta, nullIfEmpty, clearOpts, clearReportArgs, formatPairedDate, tipPosition,
} from '../../src/settings-logic.js';

test('custom tool names: the pattern, the 32-byte session kind and duplicates', () => {
  const existing = [{ name: 'mine' }];
  const cases = [
    ['', 'x', 'tool_need_name_cmd'], ['a', '', 'tool_need_name_cmd'],
    ['Gemini', 'g', 'tool_bad_name'], ['.x', 'g', 'tool_bad_name'], ['_x', 'g', 'tool_bad_name'], ['-x', 'g', 'tool_bad_name'],
    ['a b', 'g', 'tool_bad_name'], ['é', 'g', 'tool_bad_name'],
    ['a'.repeat(33), 'g', 'tool_bad_name'], ['a'.repeat(32), 'g', null],
    ['9lives.v2_x-y', 'g', null], ['mine', 'g', 'tool_exists'], ['claude', 'my-claude', null],
  ];
  for (const [name, cmd, problem] of cases) assert.equal(toolProblem(name, cmd, existing), problem, name);
});

test('arguments, tool rows and empty fields', () => {
  assert.deepEqual(splitArgs('  --a   b\t\tc  '), ['--a', 'b', 'c']);
  assert.deepEqual(splitArgs('"x y"'), ['"x', 'y"']);
  assert.deepEqual(splitArgs('   '), []);
  assert.equal(customToolMeta({ cmd: 'g', args: ['-a', 'b'] }), 'cmd=g  args=-a b');
  assert.equal(customToolMeta({ cmd: 'g', args: [] }), 'cmd=g');
  assert.equal(nullIfEmpty('  '), null);
  assert.equal(nullIfEmpty(' wss://r '), 'wss://r');
});

test('clearing options and report; paired dates; tooltip placement', () => {
  assert.equal(clearOpts({}), null);
  assert.deepEqual(clearOpts({ pairings: true, crash: true }), { pairings: true, recents: false, logs: false, crash_log: true });
  assert.deepEqual(clearReportArgs({ pairings_removed: 0, logs_removed: 0, recents_removed: 0, crash_log_removed: false }, 'yes', 'no'),
    [0, 0, 0, 'no']);
  assert.deepEqual(clearReportArgs({ pairings_removed: 2, logs_removed: 1, recents_removed: 3, crash_log_removed: true }, 'yes', 'no'),
    [2, 1, 3, 'yes']);
  assert.equal(formatPairedDate(0), '');
  assert.equal(formatPairedDate(undefined), '');
  assert.notEqual(formatPairedDate(1700000000, 'en'), '');
  const mark = { left: 100, width: 15, top: 50, bottom: 65 };
  assert.deepEqual(tipPosition(mark, 200, 40, 1040, 700), { left: 8, top: 73 });
  assert.deepEqual(tipPosition({ ...mark, left: 1030 }, 200, 40, 1040, 700), { left: 832, top: 73 });
  assert.deepEqual(tipPosition({ ...mark, top: 660, bottom: 675 }, 200, 40, 1040, 700), { left: 8, top: 612 });
});
