import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shortcutKey, terminalKeyAction } from '../../src/keys.js';

const press = (spec) => {
  const e = { key: '', code: '', ctrlKey: false, shiftKey: false, metaKey: false, altKey: false };
  for (const part of spec.split('+').slice(0, -1)) e[{ Ctrl: 'ctrlKey', Shift: 'shiftKey', Cmd: 'metaKey', Alt: 'altKey' }[part]] = true;
  const [key, code] = spec.split('+').at(-1).split(':');
  return { ...e, key, code };
};

test('shortcut keys: Ctrl+Shift by the physical key, plain Ctrl or Cmd by the value', () => {
  const cases = [
    ['Ctrl+Shift+T:KeyT', 't', 'page'],
    ['Ctrl+Shift+W:KeyW', 'w', 'page'],
    ['Ctrl+Shift+<:Comma', ',', 'page'],
    ['Ctrl+Shift+|:Backslash', '\\', 'page'],
    ['Ctrl+Shift+?:Slash', '/', 'page'],
    ['Ctrl+Shift+!:Digit1', '1', 'page'],
    ['Ctrl+Shift+(:Digit9', '9', 'page'],
    ['Ctrl+Shift+):Digit0', null, null],
    ['Ctrl+Shift+C:KeyC', null, 'copy'],
    ['Ctrl+Shift+V:KeyV', null, 'paste'],
    ['Ctrl+Shift+G:KeyG', null, null],
    ['Ctrl+Alt+Shift+T:KeyT', null, null],
    ['Ctrl+t:KeyT', 't', null],
    ['Ctrl+,:Comma', ',', null],
    ['Cmd+w:KeyW', 'w', null],
    ['Cmd+Shift+T:KeyT', null, null],
    ['Ctrl+g:KeyG', null, null],
    ['t:KeyT', null, null],
    ['Shift+T:KeyT', null, null],
  ];
  for (const [spec, key, action] of cases) {
    assert.equal(shortcutKey(press(spec)), key, spec);
    assert.equal(terminalKeyAction(press(spec)), action, spec);
  }
});
