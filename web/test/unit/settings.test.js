import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  toolProblem, splitArgs, quoteArg, customToolMeta, nullIfEmpty, clearOpts, clearReportArgs, formatPairedDate, tipPosition,
} from '../../src/settings-logic.js';

test('custom tool names: the pattern, the 32-byte session kind, duplicates and the arguments line', () => {
  const existing = [{ name: 'mine' }];
  const builtins = ['shell', 'claude'];
  const cases = [
    ['', 'x', 'tool_need_name_cmd'], ['a', '', 'tool_need_name_cmd'],
    ['Gemini', 'g', 'tool_bad_name'], ['.x', 'g', 'tool_bad_name'], ['_x', 'g', 'tool_bad_name'], ['-x', 'g', 'tool_bad_name'],
    ['a b', 'g', 'tool_bad_name'], ['é', 'g', 'tool_bad_name'],
    ['a'.repeat(33), 'g', 'tool_bad_name'], ['a'.repeat(32), 'g', null],
    ['9lives.v2_x-y', 'g', null], ['mine', 'g', 'tool_exists'], ['claude', 'my-claude', 'tool_exists'],
    ['shell', 'bash', 'tool_exists'], ['shell2', 'bash', null],
  ];
  for (const [name, cmd, problem] of cases) assert.equal(toolProblem(name, cmd, existing, builtins), problem, name);
  assert.equal(toolProblem('mine2', 'g', existing, builtins, '"open'), 'tool_bad_args');
  assert.equal(toolProblem('mine2', 'g', existing, builtins, '"closed" x'), null);
});

test('arguments, tool rows and empty fields', () => {
  const lines = [
    ['  --a   b\t\tc  ', ['--a', 'b', 'c']], ['   ', []], ['', []],
    ['"quoted words" x', ['quoted words', 'x']], ["'single  \\ $x' y", ['single  \\ $x', 'y']],
    ['a\\ b c', ['a b', 'c']], ['"a\\"b \\$x \\n"', ['a"b $x \\n']], ['x"y z"w', ['xy zw']],
    ["--msg='it'\\''s'", ["--msg=it's"]], ['"" \'\'', ['', '']],
    ["'open", null], ['"open', null], ['end\\', null],
  ];
  for (const [line, words] of lines) assert.deepEqual(splitArgs(line), words, line);
  // Shown quoted, each list reads back as itself.
  for (const args of [['a b', "it's", '--x=1', ''], ['$HOME', 'a"b']]) assert.deepEqual(splitArgs(args.map(quoteArg).join(' ')), args);
  assert.equal(customToolMeta({ cmd: 'g', args: ['-a', 'b'] }), 'cmd=g  args=-a b');
  assert.equal(customToolMeta({ cmd: 'g', args: ['--msg', 'two words'] }), "cmd=g  args=--msg 'two words'");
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
