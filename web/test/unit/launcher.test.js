import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  projectEntriesFrom, initialRelay, initialTool, fixSelection, installedMap, launcherProblems, relayAddressProblem, recentLabel,
  toggledFavorites, toolGuideUrl, BUILD,
} from '../../src/launcher-logic.js';

test('project rows: favourites first, a recent favourite listed once', () => {
  const rows = projectEntriesFrom(['/b', '/a'], [{ project: '/a' }, { project: '/c' }, { project: '/c' }, { project: '' }]);
  assert.deepEqual(rows, [{ path: '/b', favorite: true }, { path: '/a', favorite: true }, { path: '/c', favorite: false }]);
  assert.deepEqual(projectEntriesFrom([], []), []);
});

test('relay, tool and selection defaults', () => {
  const recents = [{ relay: '' }, { relay: 'wss://r1' }, { relay: 'wss://r2' }];
  assert.equal(initialRelay({ default_relay: 'wss://d' }, recents), 'wss://d');
  assert.equal(initialRelay({ default_relay: null }, recents), 'wss://r1');
  assert.equal(initialRelay({}, [{ relay: '' }]), '');
  const tools = [{ name: 'shell' }, { name: 'codex' }, { name: 'claude' }];
  assert.equal(initialTool({ default_tool: 'claude' }, tools), 'claude');
  assert.equal(initialTool({}, tools), 'shell');
  assert.equal(initialTool({}, []), 'shell');
  const installed = installedMap([{ name: 'claude', installed: false }, { name: 'shell', installed: false }]);
  assert.equal(fixSelection('claude', tools, installed), 'codex');
  assert.equal(fixSelection('codex', tools, installed), 'codex');
  assert.equal(fixSelection('unknown', tools, installed), 'unknown');
  assert.equal(fixSelection('claude', [{ name: 'claude' }], installed), 'claude');
});

test('launcher validation, recent labels, favourites and guide links', () => {
  assert.deepEqual(launcherProblems('  ', '', ''), { relayEmpty: true, relayScheme: false, projectMissing: true });
  assert.deepEqual(launcherProblems('wss://x', ' /p ', ''), { relayEmpty: false, relayScheme: false, projectMissing: false });
  assert.deepEqual(launcherProblems('wss://x', '', '/sel'), { relayEmpty: false, relayScheme: false, projectMissing: false });
  assert.deepEqual(launcherProblems('127.0.0.1:9000', '/p', ''), { relayEmpty: false, relayScheme: true, projectMissing: false });
  assert.equal(recentLabel({ kind: 'claude', project: '/p', relay: '' }), 'claude · /p');
  assert.equal(recentLabel({ kind: 'codex', project: '/p', relay: 'wss://r' }), 'codex · /p · wss://r');
  assert.deepEqual(toggledFavorites(['/a', '/b'], '/a'), ['/b']);
  assert.deepEqual(toggledFavorites(['/a'], '/c'), ['/a', '/c']);
  assert.equal(toolGuideUrl('codex'), BUILD.toolGuideUrls.codex);
  assert.equal(toolGuideUrl('shell'), BUILD.docs);
  for (const u of [BUILD.homePage, BUILD.docs, BUILD.selfHostGuide, ...Object.values(BUILD.toolGuideUrls)]) {
    assert.match(u, /^https:\/\/(docs\.)?nimbolux\.app(\/|$)/);
  }
});

test('relayAddressProblem: a relay is a ws:// or wss:// URL with a host', () => {
  const cases = [
    ['127.0.0.1:9000', 'relay_scheme_required'], ['localhost:9000', 'relay_scheme_required'],
    ['relay.example.com', 'relay_scheme_required'], ['http://relay.example.com', 'relay_scheme_required'],
    ['https://relay.example.com', 'relay_scheme_required'], [' 10.0.0.2:443/ws ', 'relay_scheme_required'],
    ['relay:foo', 'relay_scheme_required'], ['other:relay', 'relay_scheme_required'], ['wsx://h', 'relay_scheme_required'],
    ['ws://', 'relay_host_required'], ['wss://', 'relay_host_required'], ['ws:relay', 'relay_host_required'],
    ['ws:/relay', 'relay_host_required'], ['ws:///x', 'relay_host_required'], ['ws://a b', 'relay_host_required'],
    ['ws://h:99999', 'relay_host_required'], ['wss://:443', 'relay_host_required'],
    ['', null], ['  ', null], ['ws://127.0.0.1:9000', null], ['wss://relay.example.com', null],
    [' WSS://Relay.Example.com/x ', null], ['ws://[::1]:9/x?y', null],
  ];
  for (const [text, problem] of cases) assert.equal(relayAddressProblem(text), problem, text);
});
