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

test('relayAddressProblem: a relay is a ws:// or wss:// address', () => {
  const refused = ['127.0.0.1:9000', 'localhost:9000', 'relay.example.com', 'http://relay.example.com',
    'https://relay.example.com', 'ws:relay', 'wss://', ' 10.0.0.2:443/ws '];
  const accepted = ['', '  ', 'ws://127.0.0.1:9000', 'wss://relay.example.com', ' WSS://Relay.Example.com/x ', 'other:relay'];
  for (const t of refused) assert.equal(relayAddressProblem(t), 'relay_scheme_required', t);
  for (const t of accepted) assert.equal(relayAddressProblem(t), null, t);
});
