// SPDX-License-Identifier: MIT
// An experiment's frames placed as veltra-stack places them with
// --dimensions and --channels: each frame's place from its file name (or,
// with a '/' in the pattern, its path below the folder), the shell's * and
// ? (neither crosses a '/'), {t}, {z}, {c} and {p} each a run of digits
// ({c} also a name of letters, digits and '-'); a hyperstack (channels, z,
// time) for each position, its planes in ImageJ's order.
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;

class Kavio_Experiment {
    static final String AXES = "tzcp"; // time, z, channel, position

    /** A frame's place: its number on each axis, and its channel's name. */
    static class Place {
        long[] index = new long[4];
        String channel = "", position = "", positionFolder = "";
    }

    /** One position's hyperstack: its planes' frames, channel fastest, then z, then time. */
    static class Position {
        String name;
        int channels, slices, frames;
        List<String> channelNames = new ArrayList<>();
        List<Integer> colours = new ArrayList<>();
        List<Integer> planes = new ArrayList<>(); // each an index into the frames given
    }

    final String pattern;
    final boolean[] has = new boolean[4];
    final boolean byPath;

    /** The pattern, or IllegalArgumentException saying what is wrong with it. */
    Kavio_Experiment(String pattern) {
        this.pattern = pattern;
        boolean slash = false;
        for (int i = 0; i < pattern.length(); ++i) {
            char c = pattern.charAt(i);
            if (c == '{') {
                int axis = i + 2 < pattern.length() && pattern.charAt(i + 2) == '}' ? AXES.indexOf(pattern.charAt(i + 1)) : -1;
                if (axis < 0)
                    throw new IllegalArgumentException("a '{' opens no field ({t}, {z}, {c} or {p})");
                if (has[axis])
                    throw new IllegalArgumentException("{" + pattern.charAt(i + 1) + "} is in it twice");
                has[axis] = true;
                i += 2;
            } else if (c == '/') {
                if (i == 0 || pattern.charAt(i - 1) == '/')
                    throw new IllegalArgumentException(
                        "a '/' begins it or follows another: it is matched against the path below the folder named");
                slash = true;
            }
        }
        byPath = slash;
        if (!has[0] && !has[1] && !has[2] && !has[3])
            throw new IllegalArgumentException("it has no field ({t}, {z}, {c} or {p})");
    }

    /** The place name (a file's name, or its path below the folder) has, or null. */
    Place match(String name) {
        Place place = new Place();
        return matchFrom(0, name, 0, place) ? place : null;
    }

    private boolean matchFrom(int at, String name, int on, Place place) {
        if (at == pattern.length())
            return on == name.length();
        char c = pattern.charAt(at);
        if (c == '?')
            return on < name.length() && name.charAt(on) != '/' &&
                matchFrom(at + 1, name, on + Character.charCount(name.codePointAt(on)), place);
        if (c == '*') {
            for (int end = on; end <= name.length(); ++end) {
                if (matchFrom(at + 1, name, end, place))
                    return true;
                if (end < name.length() && name.charAt(end) == '/')
                    break;
            }
            return false;
        }
        if (c != '{')
            return on < name.length() && name.charAt(on) == c && matchFrom(at + 1, name, on + 1, place);
        int axis = AXES.indexOf(pattern.charAt(at + 1));
        boolean channel = axis == 2;
        int end = on;
        while (end < name.length() && (channel ? nameChar(name.charAt(end)) : digit(name.charAt(end))))
            ++end;
        for (; end > on; --end) {
            String run = name.substring(on, end);
            boolean digits = run.chars().allMatch(x -> x >= '0' && x <= '9');
            int significant = run.replaceFirst("^0+", "").length();
            if (!channel && significant > 18)
                continue;
            if (!matchFrom(at + 3, name, end, place))
                continue;
            place.index[axis] = digits && significant <= 18 && significant > 0 ? Long.parseLong(run) : 0;
            if (channel)
                place.channel = run;
            if (axis == 3) {
                place.position = run;
                int partEnd = name.indexOf('/', end), partStart = name.lastIndexOf('/', on) + 1;
                place.positionFolder = partEnd < 0 ? "" : name.substring(partStart, partEnd);
            }
            return true;
        }
        return false;
    }

    static boolean digit(char c) {
        return c >= '0' && c <= '9';
    }

    static boolean nameChar(char c) {
        return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    }

    static boolean number(String name) {
        return !name.isEmpty() && name.chars().allMatch(x -> x >= '0' && x <= '9');
    }

    /** The key a channel is known by: where every name is digits, its number. */
    static String channelKey(String name, boolean numbers) {
        return numbers && number(name) ? name.replaceFirst("^0+(?=.)", "") : name;
    }

    /** ImageJ's channel colours by place, and the common dyes' by a part of the name. */
    static int colour(String name, int c) {
        int[] order = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x00FFFF, 0xFF00FF, 0xFFFF00};
        String[][] dyes = {{"dapi", "0000FF"}, {"hoechst", "0000FF"}, {"gfp", "00FF00"}, {"fitc", "00FF00"},
                           {"488", "00FF00"}, {"mcherry", "FF0000"}, {"rfp", "FF0000"}, {"tritc", "FF0000"},
                           {"cy3", "FF0000"}, {"568", "FF0000"}, {"cy5", "FF00FF"}, {"647", "FF00FF"}};
        String lower = name.toLowerCase(java.util.Locale.ROOT);
        for (String[] dye : dyes)
            if (lower.contains(dye[0]))
                return Integer.parseInt(dye[1], 16);
        return c < order.length ? order[c] : 0xFFFFFF;
    }

    /**
     * The hyperstack of each position, of the frames (each a name to match);
     * channels as listed (or empty: by number where all are digits, else in
     * natural order). Frames named otherwise go into other. What keeps the
     * frames from being one experiment is an IllegalArgumentException.
     */
    List<Position> arrange(List<String> names, List<String> channels, List<String> paths, List<String> other) {
        List<Place> places = new ArrayList<>();
        List<Integer> framesOf = new ArrayList<>();
        for (int i = 0; i < names.size(); ++i) {
            Place place = match(names.get(i));
            if (place == null) {
                other.add(paths.get(i) + " : not named as --dimensions asks");
            } else {
                places.add(place);
                framesOf.add(i);
            }
        }
        List<String> order = new ArrayList<>();
        List<String> found = new ArrayList<>();
        for (Place place : places)
            found.add(place.channel);
        boolean numbers = found.stream().allMatch(Kavio_Experiment::number);
        TreeSet<String> keys = new TreeSet<>(Kavio_Reader::naturalOrder);
        for (String name : found)
            keys.add(channelKey(name, numbers));
        if (has[2] && !channels.isEmpty()) {
            for (String name : channels) {
                String key = channelKey(name, numbers);
                if (order.contains(key))
                    throw new IllegalArgumentException("--channels names " + name + " twice");
                if (!keys.contains(key))
                    throw new IllegalArgumentException("--channels names " + name + ", which no frame has");
                order.add(key);
            }
        } else if (has[2]) {
            order.addAll(keys);
        } else {
            order.add("");
        }
        TreeSet<Long> positions = new TreeSet<>(), times = new TreeSet<>(), zs = new TreeSet<>();
        Map<Long, String> positionNames = new HashMap<>();
        Map<List<Long>, Integer> grid = new HashMap<>();
        for (int k = 0; k < places.size(); ++k) {
            Place place = places.get(k);
            int c = has[2] ? order.indexOf(channelKey(place.channel, numbers)) : 0;
            if (c < 0) {
                other.add(paths.get(framesOf.get(k)) + " : of a channel --channels does not name");
                continue;
            }
            long p = place.index[3], t = place.index[0], z = place.index[1];
            positions.add(p);
            times.add(t);
            zs.add(z);
            positionNames.putIfAbsent(p, place.positionFolder.isEmpty() ? place.position : place.positionFolder);
            List<Long> key = java.util.Arrays.asList(p, t, (long) c, z);
            Integer first = grid.putIfAbsent(key, framesOf.get(k));
            if (first != null)
                throw new IllegalArgumentException(paths.get(first) + " and " + paths.get(framesOf.get(k)) +
                                                   " are both the frame of " + placeText(p, t, order.get(c), z));
        }
        List<Position> stacks = new ArrayList<>();
        for (long p : positions) {
            Position position = new Position();
            position.name = positionNames.get(p);
            position.frames = times.size();
            position.slices = zs.size();
            position.channels = order.size();
            for (int c = 0; c < order.size() && has[2]; ++c) {
                position.channelNames.add(order.get(c));
                position.colours.add(colour(order.get(c), c));
            }
            for (long t : times)
                for (long z : zs)
                    for (int c = 0; c < order.size(); ++c) {
                        Integer frame = grid.get(java.util.Arrays.asList(p, t, (long) c, z));
                        if (frame == null)
                            throw new IllegalArgumentException("no frame is the one of " +
                                                               placeText(p, t, order.get(c), z));
                        position.planes.add(frame);
                    }
            stacks.add(position);
        }
        return stacks;
    }

    String placeText(long p, long t, String c, long z) {
        List<String> parts = new ArrayList<>();
        if (has[3])
            parts.add("position " + p);
        if (has[0])
            parts.add("time " + t);
        if (has[2])
            parts.add("channel " + c);
        if (has[1])
            parts.add("z " + z);
        return String.join(", ", parts);
    }
}
