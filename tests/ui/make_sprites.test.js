'use strict';
// The character-file generator: built from its source into a scratch folder,
// run there, and checked against the committed character file and the facts
// its art must keep.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { CHARACTER_FILE, UI, loadSpriteLibrary } = require('./lib/sprites_load');

const SOURCE = path.join(UI, 'sprites', 'make_sprites.cpp');
const COMMITTED = path.join(UI, 'sprites', 'morvo.txt');
const GXX = ['-std=c++20', '-Wall', '-Wextra', '-Werror', '-O1'];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-sprites-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function build(source, output, defines = [], cwd = undefined) {
  execFileSync('g++', [...GXX, ...defines, source, '-o', output], { cwd, stdio: ['ignore', 'ignore', 'inherit'] });
  return output;
}

const { MorvoSprites } = loadSpriteLibrary();
const frames = MorvoSprites.parseSprites(CHARACTER_FILE);

const ORDER = [
  'idle_a', 'idle_b', 'blink', 'walk_a', 'walk_b', 'walk_c', 'walk_d', 'sniff_a', 'sniff_b',
  'alert_a', 'alert_b', 'tilt_a', 'tilt_b', 'sleep_a', 'sleep_b', 'sit', 'scribble_a',
  'scribble_b', 'tug_a', 'tug_b', 'wag_a', 'wag_b', 'search_a', 'search_b',
];

// idle_a, rows 0 to 31, as the art is documented.
const IDLE_A = [
  '................................', '.................kk...kk........',
  '................kaak.kaak.......', '...............kaaaakaaaak......',
  '...............kaaaakaaaak......', '..............kaaawwwaaawk......',
  '..............kawwwwwwwwwk......', '.............kwwwwwwwwwwwwk.....',
  '.............kwwwwwwwwwwwwkk....', '............kwwwwwkkwwwwwwwwk...',
  '............kwwwwwkkwwwwwaaaak..', '............kwwwwwwwwwwwwaaaak..',
  '.............kwwwwwwwwwwwaaak...', '.............kkwwwwwwwwwaakk....',
  '.....kkkkkkkkbbbbbbbbkkkkk......', '..kkkaaaaaaaaddddddddk..........',
  '.kaaaaaaaaaaaaaaaaaaak..........', 'kawaaaaaaaaaaaaaaaaaawk.........',
  'aawaaaaaaaaaaaaaaaaawwk.........', 'aawwaaaaaaaaaaaaaawwwwk.........',
  'kowwwwaaaaaaaaawwwwwwwk.........', '.kgwwwwwwwwwwwwwwwwwwwk.........',
  '.kggwwwwwwwwwwwwwwwwwwk.........', '..kkwwwgggkkkkkkkwwwgggk........',
  '...kwwwgggk.....kwwwgggk........', '...kwwwgggk.....kwwwgggk........',
  '...kwwwgggk.....kwwwgggk........', '...kwwwkkk......kwwwkkk.........',
  '...kwwwk........kwwwk...........', '....kkk..........kkk............',
  '................................', '................................',
];

test('the generator writes the committed character file byte for byte', () => {
  const out = path.join(scratch, 'out', 'morvo.txt');
  fs.mkdirSync(path.dirname(out));
  fs.writeFileSync(out, 'stale file from an earlier run\n');
  const binary = build(SOURCE, path.join(scratch, 'make_sprites'), [`-DMORVO_SPRITES_OUT=${JSON.stringify(out)}`]);
  const printed = execFileSync(binary, { cwd: os.tmpdir(), encoding: 'utf8' });
  assert.equal(printed, `wrote 24 frames to ${out}\n`);
  const written = fs.readFileSync(out);
  assert.equal(Buffer.compare(written, fs.readFileSync(COMMITTED)), 0, 'generator output differs from ui/sprites/morvo.txt: rebuild it with the sprites target');
  assert.equal(written.length, 27987);
  assert.deepEqual(fs.readdirSync(path.dirname(out)), ['morvo.txt'], 'no temporary file is left behind');
});

test('by default it writes beside its own source, from any working folder, links resolved', () => {
  const real = path.join(scratch, 'real');
  fs.mkdirSync(real);
  fs.copyFileSync(SOURCE, path.join(real, 'make_sprites.cpp'));
  const link = path.join(scratch, 'link');
  fs.symlinkSync(real, link);
  const binary = build(path.join(link, 'make_sprites.cpp'), path.join(scratch, 'make_sprites_default'));
  const printed = execFileSync(binary, { cwd: os.tmpdir(), encoding: 'utf8' });
  const expected = path.join(fs.realpathSync(real), 'morvo.txt');
  assert.equal(printed, `wrote 24 frames to ${expected}\n`);
  assert.equal(Buffer.compare(fs.readFileSync(expected), fs.readFileSync(COMMITTED)), 0);
});

test('compiled from a relative path it cannot know its folder: it refuses and writes nothing', () => {
  // Run from a folder that holds a "src" folder too, so that a relative
  // __FILE__ taken at its word would find somewhere to write.
  const root = path.join(scratch, 'relative');
  const src = path.join(root, 'src');
  const elsewhere = path.join(root, 'elsewhere');
  fs.mkdirSync(src, { recursive: true });
  fs.mkdirSync(path.join(elsewhere, 'src'), { recursive: true });
  fs.copyFileSync(SOURCE, path.join(src, 'make_sprites.cpp'));
  const cases = [
    // name, folder the compiler runs in, source path as given to it
    ['no folder at all', src, 'make_sprites.cpp'],
    ['a relative folder', root, 'src/make_sprites.cpp'],
  ];
  cases.forEach(([name, cwd, source], i) => {
    const binary = build(source, path.join(root, `make_sprites_${i}`), [], cwd);
    const run = spawnSync(binary, { cwd: elsewhere, encoding: 'utf8' });
    assert.equal(run.status, 1, name);
    assert.equal(run.stdout, '', name);
    assert.equal(run.stderr, `make_sprites: cannot tell where to write morvo.txt: compiled from the relative path "${source}"; `
      + 'compile it from its absolute path (CMake does) or define MORVO_SPRITES_OUT\n', name);
  });
  const written = fs.readdirSync(root, { recursive: true }).filter((file) => path.basename(file) === 'morvo.txt');
  assert.deepEqual(written, [], 'no morvo.txt beside the source, in the working folder or below it');
});

test('a malformed frame or a failed write stops it without the report line', () => {
  const source = fs.readFileSync(SOURCE, 'utf8');
  const blink = '{"blink", compose(HEAD_BLINK, LEGS_STAND, TAIL_MID)},';
  const searchB = '{"search_b", compose(HEAD_SEARCH, LEGS_PAW, TAIL_DOWN)},';
  assert.ok(source.includes(blink) && source.includes(searchB));
  const cases = [
    // name, [entry, replacement] or null, output file, expected standard error
    ['too few rows', [blink, '{"blink", std::vector<std::string>(31, std::string(SIZE, \'.\'))},'],
      'bad/morvo.txt', /^blink has 31 rows\n$/],
    // Only the last row of the last frame is too long: every row of every frame is checked.
    ['a long row', [searchB, '{"search_b", [] { auto rows = compose(HEAD_SEARCH, LEGS_PAW, TAIL_DOWN); rows.back() += \'.\'; return rows; }()},'],
      'bad/morvo.txt', /^search_b has a row of 33 characters\n$/],
    ['an output folder that does not exist', null, 'missing/morvo.txt', /No such file or directory/],
  ];
  fs.mkdirSync(path.join(scratch, 'bad'));
  cases.forEach(([name, swap, file, message], i) => {
    const copy = path.join(scratch, `broken_${i}.cpp`);
    fs.writeFileSync(copy, swap ? source.replace(swap[0], swap[1]) : source);
    const out = path.join(scratch, file);
    if (fs.existsSync(path.dirname(out))) fs.writeFileSync(out, 'previous run\n');
    const binary = build(copy, path.join(scratch, `broken_${i}`), [`-DMORVO_SPRITES_OUT=${JSON.stringify(out)}`]);
    const run = spawnSync(binary, { encoding: 'utf8' });
    assert.equal(run.status, 1, name);
    assert.equal(run.stdout, '', `${name}: nothing reported`);
    assert.match(run.stderr, message, name);
    if (fs.existsSync(path.dirname(out))) {
      assert.equal(fs.readFileSync(out, 'utf8'), 'previous run\n', `${name}: the previous file stays`);
      assert.deepEqual(fs.readdirSync(path.dirname(out)), ['morvo.txt'], `${name}: nothing else written`);
    } else {
      assert.equal(fs.existsSync(out), false, name);
    }
  });
});

test('the composing functions: tails, leg blocks, outline and stamp', () => {
  // The generator's own functions, reached by compiling its source into a
  // small driver.
  const driver = path.join(scratch, 'driver.cpp');
  fs.writeFileSync(driver, `#define main make_sprites_main
#include ${JSON.stringify(SOURCE)}
#undef main
int main() {
  const auto print = [](const char* name, const std::string& value) { std::cout << name << '=' << value << '\\n'; };
  const auto join = [](const std::vector<std::string>& rows) {
    std::string all;
    for (const auto& row : rows) all += row + "|";
    return all;
  };
  print("wag_is_down", compose(HEAD, LEGS_STAND, TAIL_WAG) == compose(HEAD, LEGS_STAND, TAIL_DOWN) ? "1" : "0");
  print("tails_differ", TAIL_WAG != TAIL_DOWN ? "1" : "0");
  print("walk_c", leg_frame(8, 13));
  print("paw", leg_frame(4, 17, Cluster::fore));
  Frame frame = grid();
  stamp(frame, "\\n.wk\\nkk.\\n", 31);   // the second row falls below the grid
  stamp(frame, "\\nw\\n", 0, 31);
  stamp(frame, "\\n...w\\n", 5, 30);    // beyond column 31: dropped
  print("stamped", join(rows_of(frame)));
  print("outlined", join(rows_of(outline(frame))));
}
`);
  const binary = build(driver, path.join(scratch, 'driver'));
  const values = Object.fromEntries(execFileSync(binary, { encoding: 'utf8' })
    .split(/\n(?=[a-z_]+=)/).map((line) => line.trimEnd().split(/=(.*)/s).slice(0, 2)));

  assert.equal(values.wag_is_down, '1', 'the torso covers every cell in which the wag and down tails differ');
  assert.equal(values.tails_differ, '1');
  const walkC = values.walk_c.split('\n');
  for (let y = 0; y < 4; y++) assert.equal(walkC[y].slice(8, 19), 'wwwggwwwggg', `walk_c row ${y}`);
  assert.deepEqual(values.paw.split('\n'), [
    '....wwwggg.......wwwggg.........', '....wwwggg.......wwwggg.........',
    '....www..........wwwggg.........', '....www..........wwwggg.........',
    '.................www............', '.................www............',
  ]);

  const stamped = values.stamped.split('|').slice(0, -1);
  const outlined = values.outlined.split('|').slice(0, -1);
  assert.equal(stamped.length, 32);
  assert.equal(stamped[31], '.wk' + '.'.repeat(29));
  assert.equal(stamped[0], '.'.repeat(31) + 'w');
  assert.ok(stamped.slice(1, 31).every((row) => row === '.'.repeat(32)));
  // Four-neighbour, one cell wide; a cell touching only k stays ".".
  assert.equal(outlined[31], 'kwk' + '.'.repeat(29));
  assert.equal(outlined[30], '.k' + '.'.repeat(30));
  assert.equal(outlined[31][3], '.', 'right of a k stays transparent');
  assert.equal(outlined[0], '.'.repeat(30) + 'kw');
  assert.equal(outlined[1], '.'.repeat(31) + 'k');
});

test('the character file: its header, frames and the rules its art keeps', () => {
  const lines = CHARACTER_FILE.split('\r\n');
  assert.equal(lines.pop(), '', 'every line, the last included, ends with CR LF');
  assert.equal(lines.length, 843);
  assert.ok(!lines.some((line) => line.includes('\r') || line.includes('\n')));
  const header = lines.slice(0, 27);
  assert.ok(header.every((line) => line === '#' || line.startsWith('# ')));
  assert.equal(header[0], '# Morvo, 32x32, side profile facing right. German Shepherd: erect pointed');
  assert.equal(header[1], '# ears, a long muzzle, a black saddle over a tan coat, a low bushy tail.');
  assert.equal(header[7], '#   .  transparent          k  outline #160F0A     w  coat #D99347');
  assert.equal(header[8], '#   g  coat shade #A96B2C   a  saddle/ears #2A2119  o  saddle shade #15100C');
  assert.equal(header[9], '#   b  RuduDuz blue         d  blue shade          r  red');
  assert.match(header[3], /^# GENERATED by /);
  for (const line of header) {
    // Rows under a header line would be dropped only if the line is not a heading.
    assert.deepEqual(Object.keys(MorvoSprites.parseSprites(`${line}\nx\n`)), [], `a header line opens a frame: ${line}`);
  }
  assert.equal(lines[27], '', 'an empty line before the first frame');

  assert.deepEqual(Object.keys(frames), ORDER, 'the header opens no frame; the frames come in table order');
  ORDER.forEach((name, i) => {
    const at = 27 + i * 34;
    assert.equal(lines[at], '');
    assert.equal(lines[at + 1], `# ${name}`);
  });
  assert.ok(!/r/.test(lines.slice(27).join('').replace(/# [a-z_]+/g, '')), 'no frame holds red');

  assert.deepEqual([...frames.idle_a], IDLE_A);
  for (const [a, b] of [['walk_b', 'idle_a'], ['walk_d', 'idle_a'], ['wag_b', 'idle_b']]) {
    assert.deepEqual([...frames[a]], [...frames[b]], `${a} = ${b}`);
  }

  const painted = (rows) => rows.map((row, y) => (/[^.]/.test(row) ? y : -1)).filter((y) => y >= 0);
  for (const name of ORDER) {
    const rows = frames[name];
    const used = painted(rows);
    assert.ok(rows.every((row) => row[31] === '.') && rows.some((row) => row[0] !== '.'), `${name}: columns`);
    const [first, last] = [used[0], used[used.length - 1]];
    const expected = name.startsWith('sleep_') ? [16, 29] : name === 'alert_b' ? [1, 26] : [1, 29];
    assert.deepEqual([first, last], expected, `${name}: painted rows`);
  }

  const standing = ORDER.filter((name) => !name.startsWith('sleep_'));
  for (const name of standing) {
    assert.equal(frames[name][14].slice(13, 21), 'bbbbbbbb', `${name}: collar`);
    assert.equal(frames[name][15].slice(13, 21), 'dddddddd', `${name}: collar`);
  }
  for (const name of ['sleep_a', 'sleep_b']) {
    assert.equal(frames[name][22].slice(12, 16), 'bbbw', `${name}: collar`);
    assert.equal(frames[name][23].slice(12, 16), 'dddw', `${name}: collar`);
  }
  // Beside the nose's hand-drawn k edge no outline grows.
  for (const name of ['idle_a', 'idle_b', 'walk_a', 'walk_b', 'walk_c', 'walk_d', 'sit', 'wag_a', 'wag_b']) {
    assert.equal(frames[name][10].slice(29, 31), 'k.', name);
    assert.equal(frames[name][11].slice(29, 31), 'k.', name);
  }
});
