# A class hierarchy: constructors through super, accessors, inherited and overridden methods.
class Shape:
    def __init__(self, name, **args):
        self._name = name
        self.init(**args)

    def init(self, **args):
        pass

    def name(self):
        return self._name

    def area(self):
        return 0

    def describe(self):
        return self.name() + ':' + str(self.area())

    def bigger(self, other):
        return self.area() > other.area()


class Rect(Shape):
    def init(self, w, h):
        self._w = w
        self._h = h

    def w(self):
        return self._w

    def h(self):
        return self._h

    def area(self):
        return self.w() * self.h()


class Square(Rect):
    def __init__(self, name, side):
        super().__init__(name, w=side, h=side)


class Circle(Shape):
    def init(self, r):
        self._r = r

    def r(self):
        return self._r

    def area(self):
        return 3 * self.r() * self.r()


def main():
    wins = length = 0
    for batch in range(1, 81):
        shapes = []
        for i in range(1, 301):
            shapes.append(Rect(f"r{i}", w=i % 7 + 1, h=i % 5 + 1))
            shapes.append(Square(f"s{i}", side=(i + batch) % 6 + 1))
            shapes.append(Circle(f"c{i}", r=i % 4 + 1))
        for _ in range(6):
            for i in range(len(shapes) - 1):
                if shapes[i].bigger(shapes[i + 1]):
                    wins += 1
                length += len(shapes[i].describe())
    print(wins, length)

main()
