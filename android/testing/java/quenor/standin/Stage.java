package quenor.standin;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * What the stand-ins of the Android helper and framework classes answer, set by
 * the tests, and the calls they received, in order ("Class.member argument").
 */
public final class Stage {
    private Stage() {}

    private static final List<String> calls = new ArrayList<>();

    /** "No value staged" for the int switches that replace an answer. */
    public static final int NONE = Integer.MIN_VALUE;

    // BtHelper.getDevicesMap
    public static final Map<String, String> devices = new HashMap<>();
    public static boolean devicesThrow;
    public static boolean devicesNull;
    public static boolean devicesTracked; // answered as a TrackedMap

    // PermissionHelper
    public static final Set<String> granted = new HashSet<>();
    public static boolean permissionThrows;

    // StaticContext: the first activity handed over is kept.
    public static Object activity;
    public static boolean contextThrows;

    // BluetoothAdapter, BluetoothDevice, BluetoothSocket
    public static boolean noAdapter;
    public static int adapterState = 12; // STATE_ON
    public static boolean connectThrows;
    public static boolean socketCloseThrows;
    public static boolean availableThrows;
    public static int availableOverride = NONE; // answered by available() instead of the byte count
    public static boolean readEnds;             // read() answers -1, the stream has ended
    public static boolean writeThrows;
    public static boolean peerDropped;          // the device went away: no bytes, not connected

    // Devices reachable over loopback TCP, by Bluetooth address: a socket to such
    // a device (or a Bluetooth LE helper opened for it) talks to 127.0.0.1:port.
    // Other devices talk to the byte queues below.
    private static final Map<String, Integer> peers = new HashMap<>();

    // BtLEHelper
    public static boolean leOpenAnswer = true;
    public static int leTimeout = -1;
    public static boolean leConstructorThrows;
    public static boolean leOpenThrows;
    public static boolean leReadThrows;
    public static boolean leWriteThrows;
    public static boolean leCloseThrows;
    public static boolean leSetTimeoutThrows;
    public static int leReadOverride = NONE; // answered by read() instead of a count of bytes

    // UsbCdcAcmHelper: the descriptor getFd answers after updateFd.
    public static int usbFd = -1;
    public static int usbFdOnUpdate = -1;

    // Bytes the device sends (read by the streams) and bytes it received.
    private static final ArrayDeque<Byte> incoming = new ArrayDeque<>();
    private static final java.io.ByteArrayOutputStream outgoing = new java.io.ByteArrayOutputStream();

    public static synchronized void record(String call) { calls.add(call); }

    public static synchronized String[] calls() { return calls.toArray(new String[0]); }

    public static synchronized void reset() {
        calls.clear();
        devices.clear();
        devicesThrow = false;
        devicesNull = false;
        devicesTracked = false;
        granted.clear();
        permissionThrows = false;
        contextThrows = false;
        noAdapter = false;
        adapterState = 12;
        connectThrows = false;
        socketCloseThrows = false;
        availableThrows = false;
        availableOverride = NONE;
        readEnds = false;
        writeThrows = false;
        peerDropped = false;
        peers.clear();
        leOpenAnswer = true;
        leTimeout = -1;
        leConstructorThrows = false;
        leOpenThrows = false;
        leReadThrows = false;
        leWriteThrows = false;
        leCloseThrows = false;
        leSetTimeoutThrows = false;
        leReadOverride = NONE;
        usbFd = -1;
        usbFdOnUpdate = -1;
        incoming.clear();
        outgoing.reset();
    }

    public static synchronized void putDevice(String key, String value) { devices.put(key, value); }

    public static synchronized void setDevicesThrow(boolean value) { devicesThrow = value; }

    public static synchronized void setDevicesNull(boolean value) { devicesNull = value; }

    public static synchronized void setDevicesTracked(boolean value) { devicesTracked = value; }

    public static synchronized void grant(String permission) { granted.add(permission); }

    public static synchronized void setPermissionThrows(boolean value) { permissionThrows = value; }

    public static synchronized void setContextThrows(boolean value) { contextThrows = value; }

    public static synchronized Object activity() { return activity; }

    public static synchronized void setAdapter(boolean present, int state) {
        noAdapter = !present;
        adapterState = state;
    }

    public static synchronized void setConnectThrows(boolean value) { connectThrows = value; }

    public static synchronized void setSocketCloseThrows(boolean value) { socketCloseThrows = value; }

    public static synchronized void setAvailableThrows(boolean value) { availableThrows = value; }

    public static synchronized void setAvailableOverride(int value) { availableOverride = value; }

    public static synchronized void setReadEnds(boolean value) { readEnds = value; }

    public static synchronized void setWriteThrows(boolean value) { writeThrows = value; }

    public static synchronized void setPeerDropped(boolean value) { peerDropped = value; }

    public static synchronized void setPeer(String address, int port) { peers.put(address, port); }

    /** The loopback port of the device with this address, or null when it talks to the byte queues. */
    public static synchronized Integer peer(String address) { return peers.get(address); }

    public static synchronized void setLeConstructorThrows(boolean value) { leConstructorThrows = value; }

    public static synchronized void setLeOpenThrows(boolean value) { leOpenThrows = value; }

    public static synchronized void setLeReadThrows(boolean value) { leReadThrows = value; }

    public static synchronized void setLeWriteThrows(boolean value) { leWriteThrows = value; }

    public static synchronized void setLeCloseThrows(boolean value) { leCloseThrows = value; }

    public static synchronized void setLeSetTimeoutThrows(boolean value) { leSetTimeoutThrows = value; }

    public static synchronized void setLeReadOverride(int value) { leReadOverride = value; }

    public static synchronized int leTimeout() { return leTimeout; }

    public static synchronized void setLeOpenAnswer(boolean value) { leOpenAnswer = value; }

    public static synchronized void setUsbFd(int onUpdate) { usbFdOnUpdate = onUpdate; }

    public static synchronized void feed(byte[] bytes) {
        for (byte b : bytes) incoming.add(b);
    }

    public static synchronized byte[] sent() { return outgoing.toByteArray(); }

    public static synchronized int available() { return incoming.size(); }

    public static synchronized int take(byte[] into, int offset, int length) {
        int count = 0;
        while (count < length && !incoming.isEmpty()) into[offset + count++] = incoming.poll();
        return count;
    }

    public static synchronized void put(byte[] bytes, int offset, int length) { outgoing.write(bytes, offset, length); }
}
