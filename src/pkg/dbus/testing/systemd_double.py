'''A systemd manager double for python-dbusmock, written from systemd's
documented D-Bus API (org.freedesktop.systemd1(5)) and unit-file syntax
(systemd.syntax(7), systemd.service(5)).

It extends the packaged "systemd" template with ListUnitsByNames, LoadUnit,
ReloadOrTryRestartUnit, KillUnit, Reload, EnableUnitFiles, DisableUnitFiles
and Subscribe; units carry the Unit and Service properties the agent reads.
Reload reads the unit files of the folder given as the parameter
"unit_dir", as the manager does: Description, Type, the restart and start
limit settings (Restart, RestartSec, StartLimitIntervalSec,
StartLimitBurst, StartLimitAction, RebootArgument) and ExecStart, whose
command line is split by systemd's quoting rules, specifiers resolved and
variables left for the start.

The test steers it over org.freedesktop.DBus.Mock:
  SetUnit(name, {prop: text})       creates or changes a unit's properties
  SetBehaviour(name, {key: text})   how the unit's jobs end (below)
  Calls() -> [(method, [args])]     every manager call, in order
  ClearCalls()

Behaviour keys: start_result, stop_result, reload_result (the job results,
"done" by default); job_delay (seconds before JobRemoved); result_first
("1": JobRemoved goes out before the method's reply); stray_job ("1": a
JobRemoved of another job, with "failed", goes out first); on_stop and
on_kill ("ignore": the unit stays as it is).
'''

import re

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates.systemd import (BUS_NAME, MAIN_OBJ, MAIN_IFACE, SYSTEM_BUS, UNIT_IFACE,
                                        PATH_PREFIX, escape_unit_name)

SERVICE_IFACE = 'org.freedesktop.systemd1.Service'

SERVICE_PROPS = {'Type', 'MainPID', 'ExecStart', 'Restart', 'RestartUSec'}
UINT32_PROPS = {'MainPID', 'StartLimitBurst'}
UINT64_PROPS = {'RestartUSec', 'StartLimitIntervalUSec'}
USEC = {'us': 1, 'usec': 1, 'ms': 1000, 'msec': 1000, 's': 10**6, 'sec': 10**6, '': 10**6,
        'min': 60 * 10**6, 'm': 60 * 10**6, 'h': 3600 * 10**6, 'hr': 3600 * 10**6}
RUNNING_PID = 4242


def load(mock, parameters):
    mock.next_job_id = 1
    mock.units = {}
    mock.behaviour = {}
    mock.calls = []
    mock.from_files = set()
    mock.unit_dir = str(parameters.get('unit_dir', ''))
    mock.AddProperties(MAIN_IFACE, {'Version': 'v252'})


def record(mock, method, *args):
    def text(a):
        if isinstance(a, (list, tuple)):
            return ' '.join(text(x) for x in a)
        if isinstance(a, dbus.Boolean):
            return 'true' if a else 'false'
        return str(a)
    mock.calls.append((method, [text(a) for a in args]))


def unit_object(mock, name):
    return mockobject.objects[mock.units[name]]


def ensure_unit(mock, name, load_state='not-found'):
    name = str(name)
    if name in mock.units:
        return unit_object(mock, name)
    path = f'{PATH_PREFIX}/unit/{escape_unit_name(name)}'
    mock.units[name] = path
    mock.AddObject(path, UNIT_IFACE, {
        'Id': name, 'Names': dbus.Array([name], signature='s'), 'Description': '',
        'LoadState': load_state, 'ActiveState': 'inactive', 'SubState': 'dead',
        'FragmentPath': '', 'Wants': dbus.Array([], signature='s'),
        'After': dbus.Array([], signature='s'), 'UnitFileState': 'disabled',
        'FreezerState': 'running', 'StartLimitIntervalUSec': dbus.UInt64(10 * 10**6),
        'StartLimitBurst': dbus.UInt32(5), 'StartLimitAction': 'none', 'RebootArgument': '',
    }, [])
    obj = mockobject.objects[path]
    obj.AddProperties(SERVICE_IFACE, {
        'Type': 'simple', 'MainPID': dbus.UInt32(0),
        'ExecStart': dbus.Array([], signature='(sasbttttuii)'), 'Restart': 'no',
        'RestartUSec': dbus.UInt64(100000),
    })
    return obj


def set_props(obj, props):
    for key, value in props.items():
        key = str(key)
        iface = SERVICE_IFACE if key in SERVICE_PROPS else UNIT_IFACE
        if key in UINT32_PROPS:
            obj.props[iface][key] = dbus.UInt32(int(value))
        elif key in UINT64_PROPS:
            obj.props[iface][key] = dbus.UInt64(int(value))
        elif key in SERVICE_PROPS:
            obj.props[SERVICE_IFACE][key] = value
        elif key in ('Wants', 'After'):
            obj.props[UNIT_IFACE][key] = dbus.Array(value.split(), signature='s')
        else:
            obj.props[UNIT_IFACE][key] = str(value)


def behaviour(mock, name, key, default=''):
    return mock.behaviour.get(str(name), {}).get(key, default)


# --- unit files, read as the manager reads them ---------------------------

ESCAPES = {'a': '\a', 'b': '\b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t', 'v': '\v',
           '\\': '\\', '"': '"', "'": "'", 's': ' '}


def unescape_at(text, i):
    '''The C escape at text[i] (after the backslash): its value and the next index.'''
    c = text[i]
    if c in ESCAPES:
        return ESCAPES[c], i + 1
    if c == 'x' and re.fullmatch(r'[0-9a-fA-F]{2}', text[i + 1:i + 3]):
        return chr(int(text[i + 1:i + 3], 16)), i + 3
    if re.fullmatch(r'[0-7]{3}', text[i:i + 3]):
        return chr(int(text[i:i + 3], 8)), i + 3
    raise ValueError(f'unknown escape sequence "\\{c}"')


def split_words(line):
    '''Words of a command line: blanks separate, "..." and '...' quote, C
    escapes inside and outside quotes.'''
    words, i, n = [], 0, len(line)
    while True:
        while i < n and line[i] in ' \t':
            i += 1
        if i >= n:
            return words
        word, quote = '', None
        while i < n:
            c = line[i]
            if quote:
                if c == quote:
                    quote = None
                    i += 1
                elif c == '\\':
                    if i + 1 >= n:
                        raise ValueError('unbalanced quoting')
                    v, i = unescape_at(line, i + 1)
                    word += v
                else:
                    word += c
                    i += 1
            elif c in ' \t':
                break
            elif c in '"\'':
                quote = c
                i += 1
            elif c == '\\':
                if i + 1 >= n:
                    raise ValueError('trailing backslash')
                v, i = unescape_at(line, i + 1)
                word += v
            else:
                word += c
                i += 1
        if quote:
            raise ValueError('unbalanced quoting')
        words.append(word)


def resolve_specifiers(text):
    '''"%%" is a literal "%"; the agent's units use no other specifier.'''
    out, i = '', 0
    while i < len(text):
        if text[i] == '%':
            if text[i + 1:i + 2] != '%':
                raise ValueError(f'unknown specifier in {text!r}')
            out += '%'
            i += 2
        else:
            out += text[i]
            i += 1
    return out


def parse_exec(value):
    '''ExecStart's program and argv, or ValueError as the manager refuses it.'''
    words = split_words(resolve_specifiers(value))
    if not words:
        raise ValueError('empty command line')
    path = words[0]
    if not path.startswith('/'):
        raise ValueError(f'not an absolute path: {path!r}')
    if any(c in path for c in '"\'\\') or any(ord(c) < 32 or ord(c) == 127 for c in path):
        raise ValueError(f'Executable name contains special characters: {path}')
    # Variables ("$NAME", "${NAME}", and "$$" for a "$") stay as written:
    # the manager expands them when it runs the command.
    return path, words


def read_unit_file(filename):
    sections, section = {}, None
    with open(filename, encoding='utf-8') as f:
        for raw in f:
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith(('#', ';')):
                continue
            if line.startswith('['):
                section = line.strip()[1:-1]
                sections.setdefault(section, {})
                continue
            key, _, value = line.partition('=')
            sections.setdefault(section, {}).setdefault(key.strip(), []).append(value.strip())
    return sections


def timespan_usec(text):
    '''A time span of systemd.time(7) ("60", "1min 30s", "500ms", "infinity").'''
    text = text.strip()
    if text == 'infinity':
        return 2**64 - 1
    total = 0
    for number, unit in re.findall(r'(\d+(?:\.\d+)?)\s*([a-z]*)', text):
        total += int(float(number) * USEC[unit])
    return total


def load_unit_files(mock):
    import os
    seen = set()
    if mock.unit_dir and os.path.isdir(mock.unit_dir):
        for entry in sorted(os.listdir(mock.unit_dir)):
            if not entry.endswith('.service'):
                continue
            filename = os.path.join(mock.unit_dir, entry)
            seen.add(entry)
            obj = ensure_unit(mock, entry)
            sections = read_unit_file(filename)
            unit, service = sections.get('Unit', {}), sections.get('Service', {})
            props = {'LoadState': 'loaded', 'FragmentPath': filename,
                     'Description': resolve_specifiers(unit.get('Description', [''])[-1]),
                     'Wants': ' '.join(unit.get('Wants', [])),
                     'After': ' '.join(unit.get('After', [])),
                     'Type': service.get('Type', ['simple'])[-1],
                     'Restart': service.get('Restart', ['no'])[-1],
                     'RestartUSec': timespan_usec(service.get('RestartSec', ['100ms'])[-1]),
                     'StartLimitIntervalUSec':
                         timespan_usec(unit.get('StartLimitIntervalSec', ['10'])[-1]),
                     'StartLimitBurst': unit.get('StartLimitBurst', ['5'])[-1],
                     'StartLimitAction': unit.get('StartLimitAction', ['none'])[-1],
                     'RebootArgument': unit.get('RebootArgument', [''])[-1]}
            try:
                path, argv = parse_exec(service.get('ExecStart', [''])[-1])
                props['ExecStart'] = dbus.Array(
                    [dbus.Struct((path, dbus.Array(argv, signature='s'), False,
                                  dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0),
                                  dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0)),
                                 signature='sasbttttuii')], signature='(sasbttttuii)')
            except ValueError:
                props['LoadState'] = 'bad-setting'
            set_props(obj, props)
    for name in mock.from_files - seen:
        set_props(unit_object(mock, name), {'LoadState': 'not-found', 'FragmentPath': ''})
    mock.from_files = seen


# --- jobs ----------------------------------------------------------------

def job_removed(mock, job_id, job_path, name, result):
    mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [job_id, job_path, name, result])
    return False


def enqueue(mock, name, result, change):
    '''A job: the state change now, JobRemoved with the result after the
    unit's delay (or before the reply). result None: the job never ends.'''
    job_id = mock.next_job_id
    mock.next_job_id += 1
    job_path = f'{PATH_PREFIX}/job/{job_id}'
    if behaviour(mock, name, 'stray_job') == '1':
        stray = mock.next_job_id
        mock.next_job_id += 1
        job_removed(mock, stray, f'{PATH_PREFIX}/job/{stray}', name, 'failed')
    if change:
        change()
    if result is not None:
        mock.EmitSignal(MAIN_IFACE, 'JobNew', 'uos', [job_id, job_path, name])
        delay = float(behaviour(mock, name, 'job_delay', '0') or 0)
        if behaviour(mock, name, 'result_first') == '1':
            job_removed(mock, job_id, job_path, name, result)
        elif delay > 0:
            GLib.timeout_add(int(delay * 1000), job_removed, mock, job_id, job_path, name, result)
        else:
            GLib.idle_add(job_removed, mock, job_id, job_path, name, result)
    return dbus.ObjectPath(job_path)


def loaded_unit(mock, name):
    name = str(name)
    if name not in mock.units or unit_object(mock, name).props[UNIT_IFACE]['LoadState'] in (
            'not-found', 'bad-setting'):
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return unit_object(mock, name)


def set_running(obj):
    set_props(obj, {'ActiveState': 'active', 'SubState': 'running', 'MainPID': RUNNING_PID})


def set_stopped(obj, state='inactive'):
    set_props(obj, {'ActiveState': state, 'SubState': 'dead' if state == 'inactive' else 'failed',
                    'MainPID': 0})


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, mode):
    record(self, 'StartUnit', name, mode)
    obj = loaded_unit(self, name)
    result = behaviour(self, name, 'start_result', 'done')
    return enqueue(self, name, result,
                   lambda: set_running(obj) if result == 'done' else set_stopped(obj, 'failed'))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, mode):
    record(self, 'StopUnit', name, mode)
    obj = loaded_unit(self, name)
    if behaviour(self, name, 'on_stop') == 'ignore':
        return enqueue(self, name, None, None)
    return enqueue(self, name, behaviour(self, name, 'stop_result', 'done'),
                   lambda: set_stopped(obj))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def ReloadOrTryRestartUnit(self, name, mode):
    record(self, 'ReloadOrTryRestartUnit', name, mode)
    obj = loaded_unit(self, name)
    if obj.props[UNIT_IFACE]['ActiveState'] in ('inactive', 'failed'):
        return enqueue(self, name, 'done', None)
    return enqueue(self, name, behaviour(self, name, 'reload_result', 'done'), None)


@dbus.service.method(MAIN_IFACE, in_signature='ssi', out_signature='')
def KillUnit(self, name, who, signal):
    record(self, 'KillUnit', name, who, int(signal))
    obj = loaded_unit(self, name)
    if int(signal) == 9 and behaviour(self, name, 'on_kill') != 'ignore':
        set_stopped(obj, 'failed')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    record(self, 'GetUnit', name)
    loaded_unit(self, name)
    return dbus.ObjectPath(self.units[str(name)])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    record(self, 'LoadUnit', name)
    ensure_unit(self, name)
    return dbus.ObjectPath(self.units[str(name)])


@dbus.service.method(MAIN_IFACE, in_signature='as', out_signature='a(ssssssouso)')
def ListUnitsByNames(self, names):
    record(self, 'ListUnitsByNames', list(names))
    out = []
    for name in names:
        name = str(name)
        if name in self.units:
            p = unit_object(self, name).props[UNIT_IFACE]
            out.append((name, p['Description'], p['LoadState'], p['ActiveState'], p['SubState'],
                        '', dbus.ObjectPath(self.units[name]), dbus.UInt32(0), '',
                        dbus.ObjectPath('/')))
        else:
            path = f'{PATH_PREFIX}/unit/{escape_unit_name(name)}'
            out.append((name, '', 'not-found', 'inactive', 'dead', '', dbus.ObjectPath(path),
                        dbus.UInt32(0), '', dbus.ObjectPath('/')))
    return dbus.Array(out, signature='(ssssssouso)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    record(self, 'Reload')
    load_unit_files(self)


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, files, runtime, force):
    record(self, 'EnableUnitFiles', list(files), runtime, force)
    for f in files:
        if str(f) in self.units:
            unit_object(self, str(f)).props[UNIT_IFACE]['UnitFileState'] = 'enabled'
    return (True, dbus.Array([('symlink', '/etc/systemd/system/multi-user.target.wants/' + str(f),
                               str(f)) for f in files], signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, files, runtime):
    record(self, 'DisableUnitFiles', list(files), runtime)
    for f in files:
        if str(f) in self.units:
            unit_object(self, str(f)).props[UNIT_IFACE]['UnitFileState'] = 'disabled'
    return dbus.Array([('unlink', '/etc/systemd/system/multi-user.target.wants/' + str(f), '')
                       for f in files], signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Subscribe(self):
    record(self, 'Subscribe')


@dbus.service.method(MOCK_IFACE, in_signature='sa{ss}', out_signature='')
def SetUnit(self, name, props):
    obj = ensure_unit(self, name, load_state='loaded')
    set_props(obj, props)


@dbus.service.method(MOCK_IFACE, in_signature='sa{ss}', out_signature='')
def SetBehaviour(self, name, values):
    self.behaviour.setdefault(str(name), {}).update({str(k): str(v) for k, v in values.items()})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sas)')
def Calls(self):
    return dbus.Array([(m, dbus.Array(a, signature='s')) for m, a in self.calls],
                      signature='(sas)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearCalls(self):
    self.calls = []
