"""Peer of bench/arch: the compile question set answered by a local
configuration adapter written the plain Python way, over the same JSON chip
tree (nested dicts, a dotted-key store, functools.lru_cache of 1024 gate
configurations and of the channel answers, which, like ours, hold until the
adapter is given another store), for timing beside the C++ adapters in the
same run.

usage: compile_questions.py CHIP.json SETS {warm|reset|answers} [RUNS|serve]
Prints the best time of one question set in microseconds (best of RUNS runs,
5 by default, of SETS sets each). warm: the gate memo is filled before
timing; reset: the memo is emptied before every set. serve: times one run of
SETS sets for every line read from standard input and prints its time per set
in microseconds, one line per run, until standard input ends (so that the
benchmark can time its own runs in between, under the same load). answers:
prints every answer of one set instead, one line per question as the C++
adapters' golden file has them ("<qubits> <question> -> <record>"), so that
a test can check that the peer answers what ours do.
"""
import copy
import functools
import itertools
import json
import sys
import time

_NO_DEFAULT = object()


class DictDriver:
    def __init__(self, dct):
        self.dct = dct

    def query(self, key):
        d = self.dct
        for part in key.split('.'):
            d = d[part]
        return d

    def keys(self, pattern):
        ns, _, keyword = pattern.rpartition('.')
        d = self.query(ns) if ns else self.dct
        prefix = keyword[:-1] if keyword.endswith('*') else ''
        return [k for k in d if k.startswith(prefix)]


class AWGChannel:
    def __init__(self, name, sampleRate):
        self.name = name
        self.sampleRate = sampleRate


class MultAWGChannel:
    def __init__(self, lo_freq=0, I=None, Q=None):
        self.lo_freq = lo_freq
        self.I = I
        self.Q = Q


class ADChannel:
    def __init__(self, name, sampleRate, trigger, triggerDelay, triggerClockCycle, commandAddresses):
        self.name = name
        self.sampleRate = sampleRate
        self.trigger = trigger
        self.triggerDelay = triggerDelay
        self.triggerClockCycle = triggerClockCycle
        self.commandAddresses = commandAddresses


class MultADChannel:
    def __init__(self, IQ=None, LO=None, DA=None, lo_freq=0):
        self.IQ = IQ
        self.LO = LO
        self.DA = DA
        self.lo_freq = lo_freq


class GateConfig:
    def __init__(self, name, qubits, type, params):
        self.name = name
        self.qubits = qubits
        self.type = type
        self.params = params


def _getSharedCoupler(qubitsDict):
    if not qubitsDict:
        return set()
    s = set(qubitsDict[0].get('couplers', []))
    for q in qubitsDict[1:]:
        s = s & set(q.get('couplers', []))
    return s


def _makeAWGChannelInfo(section, cfgDict, name):
    ret = {}
    channel = cfgDict.get('channel', {})
    if name == 'RF':
        if channel.get('DDS') is not None:
            return f'{section}.waveform.DDS'
        ret['I'] = f'{section}.waveform.RF.I'
        ret['Q'] = f'{section}.waveform.RF.Q'
        ret['lofreq'] = cfgDict.get('setting', {}).get('LO', 0)
        return ret
    if name == 'AD.trigger':
        return f'{section}.waveform.TRIG'
    return f'{section}.waveform.{name}'


class CompileConfigMixin:
    def _get_raw_AWG_channel(self, channel):
        elm, *_, chType = channel.split('.')
        return self.query(f'{elm}.channel.{chType}')

    def _map_repetitive_channel(self, channel):
        if not hasattr(self, 'dev_channels'):
            self.dev_channels = {}
        raw_ch = self._get_raw_AWG_channel(channel)
        if raw_ch in self.dev_channels:
            return self.dev_channels[raw_ch]
        self.dev_channels[raw_ch] = channel
        return channel

    def _getAWGChannel(self, name, *qubits):
        qubitsDict = [self.getQubit(q) for q in qubits]
        if name.startswith('readoutLine.'):
            name = name.removeprefix('readoutLine.')
            section = qubitsDict[0]['probe']
            cfgDict = self.getReadout(section)
        elif name.startswith('coupler.'):
            name = name.removeprefix('coupler.')
            section = _getSharedCoupler(qubitsDict).pop()
            cfgDict = self.getCoupler(section)
        else:
            section = qubits[0]
            cfgDict = qubitsDict[0]
        chInfo = _makeAWGChannelInfo(section, cfgDict, name)
        if isinstance(chInfo, str):
            return AWGChannel(self._map_repetitive_channel(chInfo), -1)
        info = {'lo_freq': chInfo['lofreq']}
        # (A quadrature whose channel is not set keeps its own address.)
        channel = cfgDict.get('channel', {})
        for k in ('I', 'Q'):
            unset = channel.get(k) is None
            info[k] = AWGChannel(chInfo[k] if unset else self._map_repetitive_channel(chInfo[k]), -1)
        return MultAWGChannel(**info)

    def _getADChannel(self, qubit):
        rl = self.getQubit(qubit)['probe']
        rlConfig = self.getReadout(rl)
        channel = rlConfig.get('channel', {})
        setting = rlConfig.get('setting', {})
        ADC = channel.get('ADC')
        LO = channel.get('LO')
        channel.get('TRIG')  # read here and again for the trigger address, as the adapter does
        lo_freq = setting.get('LO', 0)
        IQ = ADChannel(ADC, rlConfig.get('adcsr', 0), f'{rl}.waveform.TRIG' if channel.get('TRIG') else '',
                       setting.get('TRIGD', 0), setting.get('triggerClockCycle', 8e-9),
                       (('triggerDelayAddress', channel.get('DATRIGD', '')),))
        DA = self._getAWGChannel('readoutLine.RF', qubit)
        return MultADChannel(IQ=IQ, LO=LO, DA=DA, lo_freq=lo_freq)

    def _getGateConfig(self, name, *qubits, type=None):
        try:
            gate = self.getGate(name, *qubits)
            if not isinstance(gate, dict):
                return None
            qubits = gate['qubits']
            if type is None:
                type = gate.get('default_type', 'default')
            params = gate[type] if type in gate else gate['params']
        except Exception:
            type, params = 'default', {}
        return GateConfig(name, qubits, type, params)

    def _getAllQubitLabels(self):
        return self.keys('Q*')


class RazudLocalConfig(CompileConfigMixin):
    def __init__(self, data):
        self._history = None
        self.__driver = DictDriver(copy.deepcopy(data))

    def reset(self, snapshot):
        if snapshot is not self.__driver:
            self._getAWGChannel.cache_clear()
            self._getADChannel.cache_clear()
        self.__driver = snapshot
        self._getGateConfig.cache_clear()

    def query(self, q):
        try:
            return self.__driver.query(q)
        except Exception:
            return None

    def get(self, key, default=_NO_DEFAULT):
        try:
            return self.__driver.query(key)
        except KeyError:
            if default is _NO_DEFAULT:
                raise
            return default

    def keys(self, pattern='*'):
        return self.__driver.keys(pattern)

    def getQubit(self, name):
        return self.query(name)

    def getCoupler(self, name):
        return self.query(name)

    def getReadout(self, name):
        return self.query(name)

    def getGate(self, name, *qubits):
        order_senstive = self.query(f'gate.{name}.__order_senstive__')
        if order_senstive is None:
            order_senstive = True
        if len(qubits) == 1 or order_senstive:
            ret = self.query(f"gate.{name}.{'_'.join(qubits)}")
            if isinstance(ret, dict):
                ret['qubits'] = tuple(qubits)
                return ret
            raise Exception(f'gate {name} of {qubits} not calibrated.')
        for qlist in itertools.permutations(qubits):
            try:
                ret = self.query(f"gate.{name}.{'_'.join(qlist)}")
                if isinstance(ret, dict):
                    ret['qubits'] = tuple(qlist)
                    return ret
            except BaseException:
                break
        raise Exception(f'gate {name} of {qubits} not calibrated.')

    @functools.lru_cache(maxsize=1024)
    def _getGateConfig(self, name, *qubits, type=None):
        return super()._getGateConfig(name, *qubits, type=type)

    @functools.lru_cache(maxsize=1024)
    def _getAWGChannel(self, name, *qubits):
        return super()._getAWGChannel(name, *qubits)

    @functools.lru_cache(maxsize=1024)
    def _getADChannel(self, qubit):
        return super()._getADChannel(qubit)


def questions(tree):
    qubits = [k for k in tree if k.startswith('Q')]
    pairs = [tuple(v['qubits']) for k, v in tree.items()
             if k.startswith('C') and isinstance(v, dict) and len(v.get('qubits', ())) == 2]
    return qubits, pairs


def ask(cfg, qubits, pairs):
    for q in qubits:
        for channel in ('RF', 'Z', 'readoutLine.RF', 'readoutLine.AD.trigger'):
            cfg._getAWGChannel(channel, q)
        cfg._getADChannel(q)
    for q in qubits:
        for gate in ('R', 'R12', 'Measure'):
            cfg._getGateConfig(gate, q)
    for a, b in pairs:
        cfg._getGateConfig('CZ', a, b)
        cfg._getGateConfig('CZ', b, a)


def text(record):
    """The record printed as the C++ records print themselves."""
    if isinstance(record, AWGChannel):
        return f'AWGChannel({record.name!r}, {record.sampleRate!r})'
    if isinstance(record, MultAWGChannel):
        out = f'MultAWGChannel(lo_freq={record.lo_freq!r}'
        if record.I is not None:
            out += f', I={text(record.I)}'
        if record.Q is not None:
            out += f', Q={text(record.Q)}'
        return out + ')'
    if isinstance(record, ADChannel):
        return (f'ADChannel({record.name!r}, {record.sampleRate!r}, {record.trigger!r}, {record.triggerDelay!r}, '
                f'{record.triggerClockCycle!r}, {list(record.commandAddresses)!r})')
    if isinstance(record, MultADChannel):
        return f'MultADChannel(IQ={text(record.IQ)}, LO={record.LO!r}, DA={text(record.DA)}, lo_freq={record.lo_freq!r})'
    if isinstance(record, GateConfig):
        return (f'GateConfig(name={record.name!r}, qubits={record.qubits!r}, type={record.type!r}, '
                f'params={record.params!r})')
    return repr(record)


def answers(cfg, qubits, pairs):
    lines = []
    for q in qubits:
        for channel in ('RF', 'Z', 'readoutLine.RF', 'readoutLine.AD.trigger'):
            lines.append(f'{q} {channel} -> {text(cfg._getAWGChannel(channel, q))}')
        lines.append(f'{q} _getADChannel -> {text(cfg._getADChannel(q))}')
    for q in qubits:
        for gate in ('R', 'R12', 'Measure'):
            lines.append(f'{q} {gate} -> {text(cfg._getGateConfig(gate, q))}')
    for a, b in pairs:
        lines.append(f'{a},{b} CZ -> {text(cfg._getGateConfig("CZ", a, b))}')
        lines.append(f'{b},{a} CZ -> {text(cfg._getGateConfig("CZ", b, a))}')
    return lines


def main():
    path, sets, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path) as f:
        tree = json.load(f)
    qubits, pairs = questions(tree)
    cfg = RazudLocalConfig(tree)
    if mode == 'answers':
        print('\n'.join(answers(cfg, qubits, pairs)))
        return
    store = cfg._RazudLocalConfig__driver
    ask(cfg, qubits, pairs)

    def run():
        t = time.perf_counter()
        for _ in range(sets):
            if mode == 'reset':
                cfg.reset(store)
            ask(cfg, qubits, pairs)
        return (time.perf_counter() - t) / sets

    if len(sys.argv) > 4 and sys.argv[4] == 'serve':
        for _ in sys.stdin:
            print(run() * 1e6, flush=True)
        return
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    print(min(run() for _ in range(runs)) * 1e6)


if __name__ == '__main__':
    main()
